// An application that knows the library only through its installed headers and package files.
#include <quorvel/client.h>

#include <cstdio>

int main() {
  QuorvelCSC::Client client(std::string_view("QuorvelCSC"));
  // Port 1 on loopback refuses; the probe answers false without raising.
  if (client.Poll("127.0.0.1", 1)) return 1;
  try {
    throw QuorvelCSC::ClientError(std::string_view("check"));
  } catch (const QuorvelCSC::ClientError& e) {
    std::puts(e.what());
  }
  return 0;
}
