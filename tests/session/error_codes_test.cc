// Every failure that can be provoked over loopback, with the code it carries: the same code
// under the library's own calling component name, which sees the detailed message, and under
// any other, which sees "Communication error with server". The lookup of an unknown name runs
// only inside the loopback-only network namespace, as the other lookup tests do.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/security.h"
#include "platform/socket.h"
#include "quorvel/archive.h"
#include "quorvel/client.h"
#include "quorvel/connection_string.h"
#include "quorvel/nrbf.h"
#include "quorvel/text.h"
#include "ref_server.h"
#include "session/errors.h"
#include "support/fake_dns.h"
#include "support/hex.h"
#include "support/loopback.h"
#include "support/test_server.h"

namespace QuorvelCSC {
namespace {

using namespace std::chrono_literals;
using quorvel_ref::RefServer;
using quorvel_ref::RefServerOptions;
using quorvel_test::FrameBytes;
using quorvel_test::Hex;
using quorvel_test::Script;
using quorvel_test::TestServer;

// Sets no TIMEOUT, so a connect that uses it is the untimed case; rows that need a time limit
// spell out their own string. It views a literal, so lambdas may keep copies of the view for as
// long as they like.
constexpr std::u16string_view kNone = u"[;];AUTHENTICATION=None";

// The NTLM plug-in's own leaks are suppressed beside the Kerberos realm fixture, which this binary
// does not otherwise use: the reference takes that suppression in with its object file.
extern "C" const char* __lsan_default_suppressions();
// Without the attribute the compiler may drop this unreferenced internal constant, and with it the
// reference that pulls the object file in at link time.
[[gnu::used]] const auto kNtlmLeaksSuppressed = &__lsan_default_suppressions;

// Update() has to come after the item is added, because it records the items in the header;
// without it only the 8 zero header bytes would be sent and the text would never reach the server.
ArchiveX Request(std::u16string_view text = u"hello") {
  ArchiveX ar;
  ar.AddString(text);
  ar.Update();
  return ar;
}

// Catches ClientError alone, so an exception of another type escapes to the test framework and
// fails the test. An empty result means that nothing was thrown, which is why the table loops
// assert has_value() before they look inside.
std::optional<ClientError> FailureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ClientError& e) {
    return e;
  }
  return std::nullopt;
}

// One row of the table. `provoke` runs twice against the same servers, once for each client name,
// so it must lead to the same failure again on a second connection.
struct Cause {
  const char* name;
  std::function<void(Client&)> provoke;
  ErrorCode code;
  // The message under "QuorvelCSC" begins with this.
  std::u16string ownMessage;
  // The platform error number expected under either name (0: none), and the errno whose text
  // SystemMessage holds under "QuorvelCSC" (0: not checked).
  int64_t systemLow = 0;
  // The two bounds are inclusive. A row that expects one number gives it twice, and a row that
  // leaves both out demands that SystemError() be exactly 0. Only the unknown host uses a real
  // range, since a failed lookup may report more than one number.
  int64_t systemHigh = 0;
  int hostErrno = 0;
  bool needsNamespace = false;
};

// The servers come first because the table takes their ports as it is built, and some rows also
// refer to `ref` itself; all of them must live until the loop ends. Each row is then run under the
// library's name, and that failure serves as the yardstick for the one seen under another name.
TEST(ErrorCodes, EveryCauseCarriesItsCodeUnderEitherName) {
  const bool inNamespace = std::getenv("QUORVEL_IN_NETNS") != nullptr;
  std::optional<quorvel_test::FakeDns> dns;
  // Held in an optional so that a fake DNS started on a condition still lives to the end of the
  // test, past the row that looks up a name.
  if (inNamespace && std::getenv("QUORVEL_NETNS_DNS") != nullptr) dns.emplace();

  RefServer ref;
  RefServerOptions old;
  old.version = 4;
  RefServer oldServer(old);
  RefServerOptions refusing;
  refusing.verdict = quorvel_ref::Verdict::Error;
  RefServer refusingServer(refusing);
  // The rows with a bad TIMEOUT or TIMEINPOOL use this port too. They expect InvalidArgument, not
  // ConnectionRefused, so they also show that a bad value is reported ahead of any refused
  // connect.
  const uint16_t closed = quorvel_test::ClosedPort();
  quorvel_test::SilentPort silent;
  // The information reply: a header, then 3 of the 11 payload bytes it announces.
  TestServer cut(Script().ReadFrame().Write(Hex("05 00 00 00 0B 00 00 00 0B 00 00")).Close());
  // Takes the client's first frame and then keeps the connection open without answering, so only
  // the client's own time limit can end the wait. The next server closes at the same point, which
  // has to be told as a lost connection instead.
  TestServer stalled(Script().ReadFrame().Stall());
  TestServer goneDuringTokens(Script().ReadFrame().Close());
  // An archive that claims one item and holds none.
  TestServer malformed(Script().ReadFrame().Reply(5, Hex("08 00 00 00 01 00 00 00")));
  // The last four bytes are the length, low byte first: 00 00 00 80 is 0x80000000, one more than
  // an int32_t can hold. No payload follows, as the header alone must be enough to refuse the
  // frame.
  TestServer overlong(Script().ReadFrame().Write(Hex("05 00 00 00 00 00 00 80")));

  // The returned lambda keeps `constr` as a view and runs only later, in the loop. Pass string
  // literals or other text that outlives the table; a temporary string would be gone by then.
  const auto connect = [](uint16_t port, std::u16string_view constr) {
    return [port, constr](Client& c) { c.Connect(u"127.0.0.1", port, constr); };
  };
  // Stops just before the port, which is not known until the test runs; the message is compared by
  // its beginning, so the prefix is enough.
  const std::u16string unable = u"Unable to connect to server 127.0.0.1 on port ";
  const Cause causes[] = {
      {"untimed connect refused", connect(closed, kNone), ErrorCode::ConnectionRefused, unable,
       platform::WSAECONNREFUSED, platform::WSAECONNREFUSED, ECONNREFUSED},
      {"timed connect refused", connect(closed, u"[;];AUTHENTICATION=None;TIMEOUT=5"),
       ErrorCode::ConnectionRefused, unable, platform::WSAECONNREFUSED, platform::WSAECONNREFUSED,
       ECONNREFUSED},
      {"unknown host", [](Client& c) { c.Connect(u"nosuchhost", 80, kNone); },
       ErrorCode::HostNotFound, u"Unable to connect to server nosuchhost on port 80\r\n",
       platform::WSAHOST_NOT_FOUND, platform::WSANO_DATA, 0, true},
      {"connect timed out", connect(silent.Port(), u"[;];AUTHENTICATION=None;TIMEOUT=1"),
       ErrorCode::Timeout, u"The connection timed out"},
      {"reply timed out", connect(stalled.Port(), u"[;];AUTHENTICATION=None;TIMEOUT=1"),
       ErrorCode::Timeout, std::u16string(kCommunicationError), platform::WSAETIMEDOUT,
       platform::WSAETIMEDOUT, ETIMEDOUT},
      {"connection cut mid-frame", connect(cut.Port(), kNone), ErrorCode::ConnectionLost,
       std::u16string(kCommunicationError)},
      {"error frame",
       [&](Client& c) {
         // This connect has to succeed, so that the failure comes from the call: the server sends
         // the request's text back as an error frame, and "Boom" must arrive as the message.
         c.Connect(u"127.0.0.1", ref.Port(), kNone);
         c.Call(Request(u"Boom"), quorvel_ref::kFrameFail);
       },
       ErrorCode::ServerError, u"Boom"},
      {"Windows authentication failed", connect(ref.Port(), u"[;];SECURITYPACKAGE=NoSuchPackage"),
       ErrorCode::AuthenticationFailed, u"Authentication with server failed",
       platform::SEC_E_SECPKG_NOT_FOUND, platform::SEC_E_SECPKG_NOT_FOUND},
      // The server going says nothing about the credentials: the message stays the mode's.
      {"connection lost in the token exchange",
       connect(goneDuringTokens.Port(), u"[;];SECURITYPACKAGE=NTLM;DOMAIN=d;USER=u;PASSWORD=p"),
       ErrorCode::ConnectionLost, u"Authentication with server failed"},
      {"external credentials refused",
       connect(refusingServer.Port(), u"[;];AUTHENTICATION=External;KEY=1"),
       ErrorCode::AuthenticationFailed, u"Access denied"},
      {"version-4 server", connect(oldServer.Port(), kNone), ErrorCode::IncompatibleServer,
       u"This version of the Quorvel Client is incompatible"},
      {"invalid TIMEOUT", connect(closed, u"[;];AUTHENTICATION=None;TIMEOUT=-1"),
       ErrorCode::InvalidArgument, u"Invalid timeout value"},
      // Its failure has a source of its own, so even the library's name sees the general text.
      {"TIMEINPOOL not a number", connect(closed, u"[;];AUTHENTICATION=None;TIMEINPOOL=ten"),
       ErrorCode::InvalidArgument, std::u16string(kCommunicationError)},
      {"malformed reply archive", connect(malformed.Port(), kNone), ErrorCode::MalformedReply,
       u"Archive item reaches beyond the end of the buffer"},
      {"reply length of 2^31", connect(overlong.Port(), kNone), ErrorCode::MalformedReply,
       u"Invalid frame length"},
      {"Call before Connect", [](Client& c) { c.Call(Request(), 42); }, ErrorCode::NotConnected,
       u"The session is not connected"},
      {"Call after Close",
       [&](Client& c) {
         // Connects and closes for real first, which tells a session that has ended from one that
         // never began; both must give NotConnected.
         c.Connect(u"127.0.0.1", ref.Port(), kNone);
         c.Close();
         c.Call(Request(), 42);
       },
       ErrorCode::NotConnected, u"The session is not connected"},
  };

  for (const Cause& cause : causes) {
    SCOPED_TRACE(cause.name);
    // Passes over this one row with a printed note. GTEST_SKIP would leave the whole test here,
    // and the rows after it would never run.
    if (cause.needsNamespace && !inNamespace) {
      std::printf("skipped \"%s\": needs a loopback-only network namespace\n", cause.name);
      continue;
    }
    // A new client for each row and each name, so nothing left behind by one failure can affect
    // the next.
    Client own(std::string_view("QuorvelCSC"));
    const std::optional<ClientError> detailed = FailureOf([&] { cause.provoke(own); });
    ASSERT_TRUE(detailed.has_value());
    EXPECT_EQ(detailed->Code(), cause.code) << ToString(detailed->Code());
    EXPECT_TRUE(detailed->Message().starts_with(cause.ownMessage)) << detailed->what();
    EXPECT_GE(detailed->SystemError(), cause.systemLow);
    EXPECT_LE(detailed->SystemError(), cause.systemHigh);
    if (cause.hostErrno != 0) {
      EXPECT_EQ(detailed->SystemMessage(), std::strerror(cause.hostErrno));
    }

    Client app(std::string_view("MyApp"));
    const std::optional<ClientError> general = FailureOf([&] { cause.provoke(app); });
    ASSERT_TRUE(general.has_value());
    EXPECT_EQ(general->Code(), cause.code) << ToString(general->Code());
    EXPECT_EQ(general->Message(), kCommunicationError);
    EXPECT_EQ(general->Source(), kLibrarySource);
    EXPECT_EQ(general->Inner(), nullptr);
    // Compared with the first run, not with the row's range, so both names must see the very same
    // number. The number survives the replacement although the platform's text does not.
    EXPECT_EQ(general->SystemError(), detailed->SystemError());
    EXPECT_EQ(general->SystemMessage(), "") << "the replacement hides the platform's text";
    // ... and keeps the reason for logs.
    EXPECT_EQ(general->Detail(), detailed->Detail());
    // Where the library's name itself sees only the general text, that text is not the reason, so
    // Detail() need not begin with it. Elsewhere Detail() opens with the detailed message and may
    // go on, as a refused connect adds its "connect failed" line.
    if (detailed->Message() != kCommunicationError) {
      EXPECT_TRUE(detailed->Detail().starts_with(detailed->Message())) << detailed->DetailUtf8();
    }
  }
}

// Under any calling component name the reason survives in Detail(), for logs: the server's own
// error text and a connect failure's detail, while what() says only what a user may see. No
// detail carries a password or credentials text.
TEST(ErrorCodes, DetailKeepsTheReasonUnderAnyName) {
  RefServer ref;
  RefServerOptions refusing;
  refusing.verdict = quorvel_ref::Verdict::Error;
  RefServer refusingServer(refusing);
  const uint16_t closed = quorvel_test::ClosedPort();

  Client app(std::string_view("MyApp"));
  app.Connect("127.0.0.1", ref.Port(), kNone);
  const std::optional<ClientError> server =
      FailureOf([&] { app.Call(Request(u"no such customer"), quorvel_ref::kFrameFail); });
  ASSERT_TRUE(server.has_value());
  EXPECT_STREQ(server->what(), "Communication error with server");
  EXPECT_EQ(server->Code(), ErrorCode::ServerError);
  EXPECT_EQ(server->Detail(), u"no such customer");
  EXPECT_EQ(server->DetailUtf8(), "no such customer");

  const std::optional<ClientError> refused =
      FailureOf([&] { app.Connect("127.0.0.1", closed, kNone); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_STREQ(refused->what(), "Communication error with server");
  const std::string unable = "Unable to connect to server 127.0.0.1 on port " +
                             std::to_string(closed) +
                             "\r\nconnect failed: " + std::to_string(platform::WSAECONNREFUSED) +
                             " (" + std::strerror(ECONNREFUSED) + ")";
  EXPECT_EQ(refused->DetailUtf8(), unable);
  EXPECT_EQ(refused->SystemMessage(), "");

  const std::string secret = "Zq9-secret";
  // The rows fail at different stages, because each stage writes its own detail: credentials the
  // server refuses, a security package's exchange, and a port where nothing listens. The secret
  // travels once as TOKEN and otherwise as PASSWORD.
  const std::pair<uint16_t, std::string> secretive[] = {
      {refusingServer.Port(), "[;];AUTHENTICATION=External;TOKEN=" + secret},
      {ref.Port(), "[;];SECURITYPACKAGE=NTLM;DOMAIN=d;USER=u;PASSWORD=" + secret},
      {ref.Port(), "[;];SECURITYPACKAGE=Kerberos;DOMAIN=d;USER=u;PASSWORD=" + secret},
      {closed, "[;];DOMAIN=d;USER=u;PASSWORD=" + secret},
  };
  // The library's own name matters most here, since it gets the detailed messages, where a leak
  // would be easiest to miss.
  for (const std::string_view name : {"MyApp", "QuorvelCSC"}) {
    for (const auto& [port, constr] : secretive) {
      SCOPED_TRACE(std::string(name) + " " + constr);
      Client client(name);
      const std::optional<ClientError> e =
          FailureOf([&] { client.Connect("127.0.0.1", port, constr); });
      ASSERT_TRUE(e.has_value());
      // An empty detail would pass the search for the secret without proving anything.
      EXPECT_FALSE(e->DetailUtf8().empty());
      // A NUL inside the text would cut it short wherever a log takes it as a C string.
      EXPECT_EQ(e->DetailUtf8().find('\0'), std::string::npos) << e->DetailUtf8();
      // Walks the whole chain of causes, since a secret could sit in an inner failure while the
      // outer one looks harmless. The raw pointers stay valid because `e` lives through the loop
      // and each failure holds its inner one.
      for (const ClientError* c = &*e; c != nullptr; c = c->Inner().get()) {
        EXPECT_EQ(c->DetailUtf8().find(secret), std::string::npos) << c->DetailUtf8();
        EXPECT_EQ(c->SystemMessage().find(secret), std::string::npos) << c->SystemMessage();
      }
    }
  }
}

// Every mistake in what the application passes carries invalid-argument, never internal: the
// builder's refusals, text that is not UTF-8, and the limits and ranges of the public calls.
TEST(ErrorCodes, CallerMistakesAreInvalidArguments) {
  struct Case {
    const char* name;
    std::function<void()> fail;
  };
  // The password takes up the characters that could serve as a separator, so none is left for
  // Build(). Storing it must succeed, as this runs outside FailureOf; only Build() may fail.
  ConStrBuilder full;
  full.Credentials(u"d", u"u",
                   u";|,&#!~^*+:/\\@$%?'\"`<>(){}-_.\u00A6\u00A7\u00A4\u00AC\u00B6\u00B7\u00A1"
                   u"\u00BF\u00D7\u00F7");
  // 0xD800 is the first half of a surrogate pair with no second half. It is accepted as UTF-16
  // here and fails only when BuildUtf8() has to convert it, as UTF-8 has no form for it.
  ConStrBuilder lone;
  lone.Credentials(u"d", u"u", std::u16string(1, char16_t{0xD800}));
  RefServer ref;
  // A live session, so that the call with a moved-from archive fails because of the archive and
  // not with NotConnected.
  Client connected(u"QuorvelCSC");
  connected.Connect("127.0.0.1", ref.Port(), kNone);
  // The bad UTF-8 comes in several shapes: 0xFF is never valid, 0xC3 needs a continuation byte but
  // meets the end of the text or "(", and E2 82 is a three-byte sequence without its last byte.
  // Temporaries are built inside the lambdas, so a constructor that throws is caught as well.
  const Case cases[] = {
      {"Timeout(-1)", [] { ConStrBuilder().Timeout(-1); }},
      {"Timeout(2147484)", [] { ConStrBuilder().Timeout(2147484); }},
      {"TimeInPool(-1)", [] { ConStrBuilder().TimeInPool(-1); }},
      {"SecurityPackages({u\"\"})", [] { ConStrBuilder().SecurityPackages({u""}); }},
      {"SecurityPackages({})", [] { ConStrBuilder().SecurityPackages({}); }},
      {"SecurityPackages of UTF-8 with a comma",
       [] { ConStrBuilder().SecurityPackages(std::vector<std::string>{"Kerberos,NTLM"}); }},
      {"Set(u\"TIMEOUT\", ...)", [] { ConStrBuilder().Set(u"TIMEOUT", u"5"); }},
      {"Set of an empty key", [] { ConStrBuilder().Set("", "x"); }},
      {"Set of no key", [] { ConStrBuilder().Set(nullptr, u"x"); }},
      {"Set of a key with \"=\"", [] { ConStrBuilder().Set("A=B", u"x"); }},
      {"Set of a value that is not UTF-8", [] { ConStrBuilder().Set("APP", "\xC3"); }},
      {"Credentials with bad UTF-8", [] { ConStrBuilder().Credentials("d", "u", "p\xFF"); }},
      {"Credentials mixed, bad UTF-8 user",
       [] { ConStrBuilder().Credentials(u"d", "\xC3(", u"p"); }},
      {"Build with no separator free", [&] { full.Build(); }},
      {"BuildUtf8 of a lone surrogate", [&] { lone.BuildUtf8(); }},
      {"AddString with bad UTF-8", [] { ArchiveX().AddString("abc\xFF"); }},
      {"AddString with a cut sequence", [] { ArchiveX().AddString(std::string("\xE2\x82")); }},
      {"archive with a negative start index", [] { ArchiveX(Hex("08 00 00 00 00 00 00 00"), -1); }},
      {"archive view with a negative start index",
       [] { ArchiveView(Hex("08 00 00 00 00 00 00 00"), -1); }},
      {"negative connect deadline",
       [] { Client(u"QuorvelCSC").SetConnectDeadline(std::chrono::milliseconds(-1)); }},
      {"negative keep-alive", [] { Client(u"MyApp").SetKeepAlive(std::chrono::seconds(-1)); }},
      {"TIMEOUT=-1 in Connect",
       [] { Client(u"QuorvelCSC").Connect("127.0.0.1", 1, "[;];AUTHENTICATION=None;TIMEOUT=-1"); }},
      {"GUID text", [] { Guid::Parse("not a guid"); }},
      {"Update of a moved-from archive",
       [] {
         ArchiveX a;
         ArchiveX b(std::move(a));
         a.Update();  // NOLINT(bugprone-use-after-move): what is tested
       }},
      {"Call with a moved-from archive",
       [&] {
         // Updated before the move, so the archive was fit to send and the move alone is the
         // reason for the refusal.
         ArchiveX a;
         a.Update();
         ArchiveX b(std::move(a));
         connected.Call(a, 42);  // NOLINT(bugprone-use-after-move)
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ClientError> e = FailureOf(c.fail);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Code(), ErrorCode::InvalidArgument) << ToString(e->Code()) << ": " << e->what();
  }
  EXPECT_TRUE(connected.IsConnected()) << "a refused request leaves the session usable";
}

// What is not a ClientError has no code of its own: running out of memory is told as such,
// anything else as a failure of the library.
TEST(ErrorCodes, OtherFailuresAreReplacedWithACodeOfTheirKind) {
  // PassThrough raises the replacement instead of returning it, so FailureOf collects it. Calling
  // it directly allows exceptions that would be hard to provoke through a real connection.
  const auto replaced = [](std::exception_ptr e) {
    return FailureOf([&] { PassThrough(std::u16string(u"MyApp"), kCommunicationError, e); });
  };
  EXPECT_EQ(replaced(std::make_exception_ptr(std::bad_alloc()))->Code(), ErrorCode::OutOfMemory);
  // A standard exception as well, yet only bad_alloc has a code of its own; this one must fall to
  // Internal.
  EXPECT_EQ(replaced(std::make_exception_ptr(std::length_error("full")))->Code(),
            ErrorCode::Internal);
  // The innermost cause decides, as it decides the source.
  const auto inner = std::make_shared<const ClientError>(
      ErrorCode::ConnectionLost, std::u16string(u"lost"), PlatformFailure{10054, "reset"});
  // The outer failure says ServerError and has no platform number. The result must take both
  // ConnectionLost and 10054 from the inner one, and drop its text "reset".
  const std::optional<ClientError> wrapped = replaced(std::make_exception_ptr(
      ClientError(ErrorCode::ServerError, std::u16string(u"outer"), u"Other", inner)));
  EXPECT_EQ(wrapped->Code(), ErrorCode::ConnectionLost);
  EXPECT_EQ(wrapped->SystemError(), 10054);
  EXPECT_EQ(wrapped->SystemMessage(), "");
}

// Readers fail on bytes that do not hold what was read; writers and constructors on what the
// application passed. The two need different handling, so they carry different codes.
TEST(ErrorCodes, ReadersAndWritersTellMalformedDataFromMisuse) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    ErrorCode code;
  };
  // The bytes start with the archive's size and item count, low byte first: 64 00 00 00 claims 100
  // bytes where 8 are, and FE FF FF FF is a length of -2. Such a size passes the constructor,
  // which needs only a whole header, and fails on use. On the writing side, a capacity of 7 cannot
  // hold the 8-byte header, and a range of 1 and 2 ends at 3 in an array of 2.
  const Case cases[] = {
      {"archive header outside the bytes", [] { ArchiveX(Hex("08 00 00")); },
       ErrorCode::MalformedReply},
      {"item beyond the buffer", [] { ArchiveX(Hex("08 00 00 00 01 00 00 00")).GetInt32(); },
       ErrorCode::MalformedReply},
      {"another item type",
       [] { ArchiveX(Hex("0D 00 00 00 01 00 00 00 02 07 00 00 00")).GetString(); },
       ErrorCode::MalformedReply},
      {"string length below -1",
       [] { ArchiveX(Hex("0D 00 00 00 01 00 00 00 00 FE FF FF FF")).GetString(); },
       ErrorCode::MalformedReply},
      {"recorded size beyond the buffer", [] { ArchiveX(Hex("64 00 00 00 00 00 00 00")).View(); },
       ErrorCode::MalformedReply},
      {"corrupt object stream",
       [] { ArchiveX(Hex("12 00 00 00 01 00 00 00 08 01 00 00 00 00 00 00 00 FF")).GetObjectW(); },
       ErrorCode::MalformedReply},
      {"object value of another kind", [] { nrbf::Value(int32_t{1}).As<std::u16string>(); },
       ErrorCode::MalformedReply},
      {"archive capacity below 8", [] { ArchiveX(7); }, ErrorCode::InvalidArgument},
      {"SetInt32 outside the buffer", [] { ArchiveX().SetInt32(-1, 0); },
       ErrorCode::InvalidArgument},
      {"byte range outside the array", [] { ArchiveX().AddByteArray(Hex("01 02"), 1, 2); },
       ErrorCode::InvalidArgument},
      {"object with no stream", [] { ArchiveX().AddObject(nrbf::Value()); },
       ErrorCode::InvalidArgument},
      {"decimal text", [] { Decimal::Parse("1.2.3"); }, ErrorCode::InvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ClientError> e = FailureOf(c.fail);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Code(), c.code) << ToString(e->Code()) << ": " << e->what();
  }
}

}  // namespace
}  // namespace QuorvelCSC
