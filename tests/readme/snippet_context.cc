// The objects of snippet_context.h, and a main that runs none of the snippets: they connect to
// servers that do not exist. That they compile and link against the public target is the check.
#include "snippet_context.h"

namespace snippet_context {

QuorvelCSC::Client client(std::string_view("MyApp"));
std::u16string password;
std::u16string text;
QuorvelCSC::ArchiveX request;
std::optional<QuorvelCSC::ArchiveX> reply;

}  // namespace snippet_context

int main() { return 0; }
