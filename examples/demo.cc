// Demo: starts the embedded reference server on loopback and talks to it through the public API.
// With arguments SERVER PORT it probes that server instead.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "quorvel/client.h"
#include "ref_server.h"

int main(int argc, char** argv) {
  QuorvelCSC::Client client(std::string_view("QuorvelCSC"));
  if (argc > 2) {
    const bool up = client.Poll(argv[1], std::atoi(argv[2]));
    std::printf("Poll %s:%s -> %s\n", argv[1], argv[2], up ? "accepting" : "not reachable");
    return up ? 0 : 1;
  }

  std::optional<quorvel_ref::RefServer> server(std::in_place);
  const int port = server->Port();
  std::printf("reference server listening on 127.0.0.1:%d\n", port);

  const bool up = client.Poll("127.0.0.1", port);
  std::printf("Poll 127.0.0.1:%d -> %s\n", port, up ? "accepting" : "not reachable");
  const bool byName = client.Poll("localhost", port);
  std::printf("Poll localhost:%d -> %s\n", port, byName ? "accepting" : "not reachable");

  server.reset();  // nothing listens there now
  const bool after = client.Poll("127.0.0.1", port);
  std::printf("Poll 127.0.0.1:%d after the server stopped -> %s\n", port,
              after ? "accepting" : "not reachable");
  return up && byName && !after ? 0 : 1;
}
