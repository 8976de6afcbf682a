// The parent's own library: one session with the server on the given port.
#pragma once

#include <string>

std::string Greet(int port);
