// Demo: probes a server. Grows into a whole session as the library does.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quorvel/client.h"

int main(int argc, char** argv) {
  const std::string server = argc > 1 ? argv[1] : "127.0.0.1";
  const int port = argc > 2 ? std::atoi(argv[2]) : 80;
  QuorvelCSC::Client client(std::string_view("QuorvelCSC"));
  const bool up = client.Poll(server, port);
  std::printf("Poll %s:%d -> %s\n", server.c_str(), port, up ? "accepting" : "not reachable");
  return 0;
}
