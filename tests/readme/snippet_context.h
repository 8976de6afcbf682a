// What the C++ snippets of the README and the manual take as given, for the file that
// extract_snippets.cmake makes of them: the standard headers they leave out, and the objects a
// fragment uses without making them. Never run: the snippets are compiled and linked, which is
// the check.
#pragma once

#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quorvel/archive.h"
#include "quorvel/client.h"

namespace snippet_context {

// The session a fragment works on.
extern QuorvelCSC::Client client;
// A password and a connection string the application was handed.
extern std::u16string password;
extern std::u16string text;
// A finished request, and the reply a Call returned.
extern QuorvelCSC::ArchiveX request;
extern std::optional<QuorvelCSC::ArchiveX> reply;

}  // namespace snippet_context
