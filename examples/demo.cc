// Demo: starts the reference server on loopback and runs a complete session against it through
// the public API, printing each step. With arguments SERVER PORT it only probes that server.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "kerberos_realm.h"
#include "quorvel/archive.h"
#include "quorvel/client.h"
#include "quorvel/text.h"
#include "ref_server.h"

namespace {

using QuorvelCSC::ArchiveX;
using QuorvelCSC::Client;
using QuorvelCSC::ClientError;

// The frame type this demo's own requests travel in; the reference server echoes it.
constexpr int32_t kEchoRequest = 42;

// A missing string prints as "(none)", so it can be told apart from an empty one, which prints as
// nothing. The result is a temporary at each call below, so its c_str() holds only until the end
// of that printf statement.
std::string U8(const std::optional<std::u16string>& text) {
  return text ? QuorvelCSC::Utf16ToUtf8(*text) : std::string("(none)");
}

void Step(const char* title) { std::printf("\n== %s\n", title); }

std::string DateText(const QuorvelCSC::DateTime& value) {
  using namespace std::chrono;
  const auto tp = value.ToTimePoint();
  // floor rounds towards the past, where a plain duration cast would round towards zero. One hour
  // before 1970 thus splits into day -1 and 23:00, not day 0 and minus one hour, so the time of
  // day is never negative.
  const auto day = floor<days>(tp);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> time(floor<seconds>(tp - day));
  char text[32];
  // The casts give each variadic argument exactly the type its format names, as the count types of
  // the chrono durations differ between platforms. A four-digit year needs 19 characters and the
  // terminator.
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld:%02ld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  return text;
}

// Windows authentication against a throwaway Kerberos realm of the demo's own on loopback (and
// the NTLM users beside it): the token exchange runs through the platform's security package on
// the client and the reference server's acceptor on the other side.
void WindowsSessions(const quorvel_ref::Krb5Realm& realm, int port) {
  Step("Windows authentication: Kerberos and NTLM");
  // An error from the realm skips both packages, NTLM too, and leaves the demo's exit status
  // alone.
  if (!realm.KdcError().empty()) {
    std::printf("skipped: %s\n", realm.KdcError().c_str());
    return;
  }
  using Realm = quorvel_ref::Krb5Realm;
  const struct {
    const char* package;
    std::string constr;
  } sessions[] = {
      {"Kerberos", std::string("[;];SECURITYPACKAGE=Kerberos;DOMAIN=") + Realm::kRealm +
                       ";USER=" + Realm::kUser + ";PASSWORD=" + Realm::kPassword},
      {"NTLM", std::string("[;];SECURITYPACKAGE=NTLM;DOMAIN=") + Realm::kNtlmDomain +
                   ";USER=" + Realm::kNtlmOtherUser + ";PASSWORD=" + Realm::kNtlmOtherPassword},
  };
  for (const auto& session : sessions) {
    // The service principal names the server by the name the client connects with.
    Client client(std::string_view("QuorvelCSC"));
    // The try sits inside the loop so that a failure of one package is printed and the other still
    // gets its turn.
    try {
      std::optional<ArchiveX> reply = client.Connect("localhost", port, session.constr);
      // The two reads are statements of their own because each moves the archive's cursor. As
      // arguments of one printf they would run in an unspecified order, and status and user could
      // be swapped.
      const std::optional<std::u16string> status = reply ? reply->GetString() : std::nullopt;
      const std::optional<std::u16string> who = reply ? reply->GetString() : std::nullopt;
      std::printf("%-8s %s as %s, server version %d\n", session.package, U8(status).c_str(),
                  U8(who).c_str(), client.Version());
    } catch (const ClientError& e) {
      std::printf("%-8s failed: %s\n", session.package, e.what());
    }
    client.Close();
  }
}

// Returns false when the echo call brings no reply, and otherwise whether the last Connect reused
// the pooled connection. Exceptions not caught here end the whole sequence and reach the handler
// in main.
bool Session(quorvel_ref::RefServer& server) {
  const int port = server.Port();
  // The library's own name as the calling component: its detailed messages come through.
  Client client(std::string_view("QuorvelCSC"));

  Step("Poll");
  std::printf("Poll 127.0.0.1:%d -> %s\n", port,
              client.Poll("127.0.0.1", port) ? "accepting" : "not reachable");

  Step("Connect anonymously");
  std::optional<ArchiveX> reply = client.Connect("127.0.0.1", port, "Anonymous");
  if (reply) {
    const std::optional<std::u16string> status = reply->GetString();
    const std::optional<std::u16string> as = reply->GetString();
    std::printf("authentication reply: %s as %s\n", U8(status).c_str(), U8(as).c_str());
  }
  std::printf("server version %d, name %s, running on this machine: %s\n", client.Version(),
              U8(client.ServerName()).c_str(), client.RunningOnServer() ? "yes" : "no");
  client.Close();

  Step("Connect with AUTHENTICATION=None");
  // No reply is the expected result in this mode, not a failure, so both cases are printed and the
  // session goes on.
  reply = client.Connect("127.0.0.1", port, "[;];AUTHENTICATION=None;TIMEOUT=10");
  std::printf("authentication reply: %s\n",
              reply ? "an archive" : "none, as there was no exchange");

  Step("Call: an archive of several item types, echoed back");
  ArchiveX request;
  request.AddString(std::u16string(u"Grüße"));
  request.AddInt32(42);
  // The value lies far outside the 32-bit range, which ends near -2.1 billion, so it needs the
  // 64-bit item.
  request.AddInt64(-9'000'000'000);
  request.AddDouble(3.25);
  request.AddBool(true);
  request.AddDecimal(QuorvelCSC::Decimal::Parse("-1234.50"));
  request.AddDateTime(QuorvelCSC::DateTime::FromTimePoint(
      std::chrono::sys_days(std::chrono::year(2026) / 12 / 24) + std::chrono::hours(18)));
  request.AddGuid(QuorvelCSC::Guid::Parse("00112233-4455-6677-8899-aabbccddeeff"));
  request.AddByteArray(std::vector<uint8_t>{0xCA, 0xFE});
  request.AddChar(u'Q');
  // Update() comes after the last item and before the Call, as with the other archives sent here.
  request.Update();
  std::optional<ArchiveX> echo = client.Call(request, kEchoRequest);
  if (!echo) return false;
  std::printf("%d items, %d bytes\n", echo->Count(), echo->Size());
  // The items come back in the order they were added, so these reads must follow the Add calls
  // above one for one. A new item type needs its reader at the same place in the sequence.
  std::printf("  string    %s\n", U8(echo->GetString()).c_str());
  std::printf("  int32     %d\n", echo->GetInt32());
  std::printf("  int64     %lld\n", static_cast<long long>(echo->GetInt64()));
  std::printf("  double    %g\n", echo->GetDouble());
  std::printf("  bool      %s\n", echo->GetBool() ? "true" : "false");
  std::printf("  decimal   %s\n", echo->GetDecimal().ToString().c_str());
  std::printf("  date-time %s\n", DateText(echo->GetDateTime()).c_str());
  std::printf("  guid      %s\n", echo->GetGuid().ToString().c_str());
  const std::optional<std::vector<uint8_t>> bytes = echo->GetByteArray();
  std::printf("  bytes     %zu: %02X %02X\n", bytes->size(), (*bytes)[0], (*bytes)[1]);
  // Narrowing to char keeps the value only for ASCII characters such as this Q.
  std::printf("  char      %c\n", static_cast<char>(echo->GetChar()));

  Step("A server error");
  ArchiveX failing;
  failing.AddString(std::u16string(u"No such customer: 4711"));
  failing.Update();
  // The same failing request goes out under two component names, to set the two messages side by
  // side. If a call did not throw, its line would simply be missing.
  try {
    client.Call(failing, quorvel_ref::kFrameFail);
  } catch (const ClientError& e) {
    std::printf("as QuorvelCSC: %s\n", e.what());
  }
  Client other(std::string_view("MyApp"));
  other.Connect("127.0.0.1", port, "[;];AUTHENTICATION=None");
  try {
    other.Call(failing, quorvel_ref::kFrameFail);
  } catch (const ClientError& e) {
    std::printf("as MyApp:      %s\n", e.what());
  }
  other.Close();
  // Sends the first request again on the same client without a new Connect, which shows that a
  // server error leaves the connection usable.
  std::printf("the session goes on: %s\n",
              client.Call(request, kEchoRequest) ? "the next call works" : "no reply");
  client.Close();

  Step("Close with pooling, then a second Connect");
  const std::string pooled = "[;];AUTHENTICATION=None;TIMEINPOOL=30";
  client.Connect("127.0.0.1", port, pooled);
  // Read after the first Connect, so that connection is already counted. If the count is 4 here,
  // it is still 4 after the second Connect when the pool served it, and 5 when a new connection
  // was opened.
  const int before = server.Accepted();
  client.Close();
  std::printf("closed with TIMEINPOOL=30: the connection waits in the pool\n");
  Client second(std::string_view("QuorvelCSC"));
  second.Connect("127.0.0.1", port, pooled);
  std::printf(
      "second Connect: %s (server has accepted %d connections, before: %d)\n",
      server.Accepted() == before ? "reused the pooled connection" : "opened a new connection",
      server.Accepted(), before);
  const bool reused = server.Accepted() == before;
  second.Close();
  return reused;
}

}  // namespace

// Probe mode needs both arguments; with just one the full demo runs. The exit status is 0 for
// success and 1 for failure in both modes.
int main(int argc, char** argv) {
  if (argc > 2) {
    Client client(std::string_view("QuorvelCSC"));
    // atoi turns text that is not a number into 0, so a mistyped port is not reported as such.
    const bool up = client.Poll(argv[1], std::atoi(argv[2]));
    std::printf("Poll %s:%s -> %s\n", argv[1], argv[2], up ? "accepting" : "not reachable");
    return up ? 0 : 1;
  }

  // The realm points this process's Kerberos settings at its own files, so it comes first,
  // before any thread runs.
  quorvel_ref::Krb5Realm& realm = quorvel_ref::Krb5Realm::Get();
  realm.Start();
  // Starts as failure, so an exception caught below leaves the exit status at 1.
  int status = 1;
  try {
    quorvel_ref::RefServerOptions options;
    options.keytab = realm.Keytab();
    // The server lives inside the try block, so it is destroyed before the realm stops, even when
    // a session throws.
    quorvel_ref::RefServer server(options);
    std::printf("reference server listening on 127.0.0.1:%d\n", server.Port());
    const bool ok = Session(server);
    // Runs even if Session returned false, but not if it threw. Its results are only printed, and
    // the exit status follows Session alone.
    WindowsSessions(realm, server.Port());
    status = ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo failed: %s\n", e.what());
  }
  realm.Stop();
  return status;
}
