// The asynchronous client lets no copy of a secret go unwiped: no block of memory freed while
// an AsyncClient connects with External credentials, calls and closes holds them, whether the
// connection is new or taken from the pool, and whether or not a second AsyncConnect, refused
// because the first still runs, brought a copy of its own. The io_context runs on the test's
// own thread, whose frees the scan searches (support/secret_scan.h).
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>

#include "async/async_fixture.h"
#include "quorvel/asio.h"
#include "quorvel/text.h"
#include "ref_server.h"
#include "support/secret_scan.h"

namespace {

using namespace async_test;
using quorvel_test::SecretScan;
using QuorvelCSC::AsyncClient;

TEST(AsyncSecrets, NoFreedBlockHoldsTheCredentials) {
  quorvel_ref::RefServer server;
  const std::string secret = "Zq7-hunter-2";
  const std::u16string constr = u"[;];AUTHENTICATION=External;user=alice;secret=" +
                                QuorvelCSC::Utf8ToUtf16(secret) + u";TIMEINPOOL=30";
  const ArchiveX request = Text(u"ping");
  // The first session opens a connection and leaves it in the pool; the second takes it.
  for (const bool refusedSecond : {false, true}) {
    SCOPED_TRACE(refusedSecond ? "a second connect refused" : "one connect");
    asio::io_context io;
    std::optional<ErrorCode> connected = ErrorCode::Internal;
    std::optional<ErrorCode> refused;
    std::optional<ErrorCode> called = ErrorCode::Internal;
    const auto into = [](std::optional<ErrorCode>& code) {
      return [&code](std::exception_ptr e, std::optional<ArchiveX>) { code = CodeOf(e); };
    };
    {
      SecretScan scan(secret);
      {
        AsyncClient client(io.get_executor(), "QuorvelCSC");
        client.AsyncConnect("127.0.0.1", server.Port(), constr, into(connected));
        if (refusedSecond) client.AsyncConnect("127.0.0.1", server.Port(), constr, into(refused));
        io.run();
        client.AsyncCall(request, kEcho, into(called));
        io.restart();
        io.run();
        client.Close();
      }
      EXPECT_EQ(scan.Found(), 0);
    }
    EXPECT_EQ(connected, std::nullopt);
    EXPECT_EQ(called, std::nullopt);
    if (refusedSecond) {
      EXPECT_EQ(refused, ErrorCode::InvalidArgument);
    }
  }
  EXPECT_EQ(server.Accepted(), 1);
  DrainPool(server.Port());
}

}  // namespace
