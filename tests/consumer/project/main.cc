// An application that knows the library only through its installed headers and package files.
// It runs the README's example against the installed reference server (started by the check with
// --run, which passes the port in QUORVEL_REFSERVER_PORT), so the example stays true.
#include <quorvel/archive.h>
#include <quorvel/client.h>
#include <quorvel/text.h>

#include <cstdio>
#include <cstdlib>

int main() {
  const char* portText = std::getenv("QUORVEL_REFSERVER_PORT");
  if (portText == nullptr) return 1;
  const int port = std::atoi(portText);

  QuorvelCSC::Client client(std::string_view("MyApp"));
  if (!client.Poll("127.0.0.1", port)) return 1;

  std::optional<QuorvelCSC::ArchiveX> welcome =
      client.Connect("127.0.0.1", port, "[;];ANONYMOUS=True;TIMEOUT=10;TIMEINPOOL=30");
  if (!welcome || welcome->GetString() != u"Authenticated") return 1;
  const int8_t version = client.Version();
  const std::optional<std::u16string> server = client.ServerName();
  if (version < 5 || !server) return 1;

  QuorvelCSC::ArchiveX request;
  request.AddString(u"hello");
  request.AddInt32(42);
  request.AddDecimal(QuorvelCSC::Decimal::Parse("-1.50"));
  request.Update();

  // The reference server echoes the application's own frame types.
  std::optional<QuorvelCSC::ArchiveX> reply = client.Call(request, 42);
  if (!reply) return 1;
  const std::optional<std::u16string> text = reply->GetString();
  const int32_t number = reply->GetInt32();
  if (text != u"hello" || number != 42 || reply->GetDecimal().ToString() != "-1.50") return 1;
  client.Close();

  // The pooled connection serves the next session with the same identity settings.
  QuorvelCSC::Client next(std::string_view("MyApp"));
  next.Connect("127.0.0.1", port, "[;];ANONYMOUS=True;TIMEINPOOL=30");
  try {
    reply->GetInt32();  // past the last item
    return 1;
  } catch (const QuorvelCSC::ClientError& e) {
    std::puts(e.what());
  }
  std::printf("session with %s, version %d: ok\n", QuorvelCSC::Utf16ToUtf8(*server).c_str(),
              version);
  return 0;
}
