// The parent's application, built with the parent's own (empty) build type: its asserts stay.
#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "greeter.h"

#ifdef NDEBUG
#error "the parent's code was built with NDEBUG: its build type was changed under it"
#endif

int main() {
  const char* port = std::getenv("QUORVEL_REFSERVER_PORT");
  assert(port != nullptr);
  const std::string text = Greet(std::atoi(port));
  std::printf("%s\n", text.c_str());
  return text == "hello" ? 0 : 1;
}
