/*
 * Connects anonymously, sends "hello" in a call of type 42 and returns the reply's string as
 * UTF-8.
 */
#include "greeter.h"

#include <quorvel/archive.h>
#include <quorvel/client.h>
#include <quorvel/text.h>

std::string Greet(int port) {
  QuorvelCSC::Client client(std::string_view("MyApp"));
  client.Connect("127.0.0.1", port, "[;];ANONYMOUS=True;TIMEOUT=10");
  QuorvelCSC::ArchiveX request;
  request.AddString(u"hello");
  request.Update();
  std::optional<QuorvelCSC::ArchiveX> reply = client.Call(request, 42);
  // No reply and a reply without a string both give empty text.
  std::string text = reply ? QuorvelCSC::Utf16ToUtf8(reply->GetString().value_or(u"")) : "";
  client.Close();
  return text;
}
