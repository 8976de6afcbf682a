// An application that knows the library only through its installed headers and package files.
// It runs the README's example, so the example stays true.
#include <quorvel/client.h>

#include <cstdio>

int main() {
  QuorvelCSC::Client client(std::string_view("MyApp"));
  // Port 1 on loopback refuses; the probe answers false without raising.
  if (client.Poll("127.0.0.1", 1)) return 1;

  QuorvelCSC::ArchiveX request;
  request.AddString(u"hello");
  request.AddInt32(42);
  request.AddDecimal(QuorvelCSC::Decimal::Parse("-1.50"));
  request.Update();

  QuorvelCSC::ArchiveX reply(request.GetBytes());
  const std::optional<std::u16string> text = reply.GetString();
  const int32_t number = reply.GetInt32();
  if (text != u"hello" || number != 42 || reply.GetDecimal().ToString() != "-1.50") return 1;
  try {
    reply.GetInt32();  // past the last item
    return 1;
  } catch (const QuorvelCSC::ClientError& e) {
    std::puts(e.what());
  }
  return 0;
}
