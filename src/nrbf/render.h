// Readable renderings of an object graph, for inspection tools and test diagnostics: one line of
// text, or nested JSON. Objects reached more than once get an id where they first appear
// ("#1=" in text, "id" in JSON) and are shown as a reference to it later ("#1", {"ref": 1}), so
// shared objects and cycles are visible. Both walk the graph without recursion.
#pragma once

#include <string>

#include "quorvel/nrbf.h"

namespace QuorvelCSC::nrbf {

// Peer.Person@Lib{Name="Ann", Age=3, Tag=Int64:7, Friend=#1} ; Int32[2,3]{...} ; null.
std::string RenderText(const Value& v);

// {"class": "Peer.Person", "library": "...", "members": [{"name": "Name", "value": "Ann"}, ...]}
// {"array": "Int32", "lengths": [2, 3], "elements": [...]} ; strings as strings, null as null,
// true and false as booleans, other primitives as {"<Type>": value}.
std::string RenderJson(const Value& v);

// The element type as a .NET type name would show it: "Int32", "String", "Object", a class
// name, or "Int32[]" for a jagged array's elements.
std::string TypeText(const TypeSpec& t);

// A date-time as ISO 8601 with 7 fractional digits, "Z" for UTC and "+local" for local kinds.
std::string DateTimeText(const DateTime& t);

}  // namespace QuorvelCSC::nrbf
