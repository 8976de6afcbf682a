// The failure type's codes: their names, and the code of a failure built without one; its texts
// in either encoding, and the detail it keeps for logs.
#include "quorvel/client_error.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

namespace QuorvelCSC {
namespace {

TEST(ClientError, EveryCodeHasADistinctStableName) {
  std::set<std::string_view> names;
  // The loop needs the codes to run without gaps from 0 to OutOfMemory as the highest. A code
  // added after it would be skipped here, and the check one past the end would fail once that code
  // had a name.
  for (int32_t i = 0; i <= static_cast<int32_t>(ErrorCode::OutOfMemory); ++i) {
    const std::string_view name = ToString(static_cast<ErrorCode>(i));
    EXPECT_NE(name, "unknown") << i;
    EXPECT_TRUE(names.insert(name).second) << name << " is used twice";
  }
  // Names are what logs and dashboards match on: they never change.
  EXPECT_EQ(ToString(ErrorCode::Timeout), "timeout");
  EXPECT_EQ(ToString(ErrorCode::ConnectionRefused), "connection-refused");
  EXPECT_EQ(ToString(ErrorCode::NotConnected), "not-connected");
  EXPECT_EQ(ToString(static_cast<ErrorCode>(-1)), "unknown");
  EXPECT_EQ(ToString(static_cast<ErrorCode>(static_cast<int32_t>(ErrorCode::OutOfMemory) + 1)),
            "unknown");
}

TEST(ClientError, AFailureWithoutACodeTakesItsInnerCausesCode) {
  EXPECT_EQ(ClientError(std::u16string(u"plain")).Code(), ErrorCode::Internal);
  const auto inner =
      std::make_shared<const ClientError>(ErrorCode::Timeout, std::u16string(u"inner"));
  // No code is passed, so the outer failure reports Timeout from its inner cause; with no inner
  // cause, as in the first check, the code is Internal. No platform failure is involved, so
  // SystemError stays 0.
  const ClientError outer(std::u16string(u"outer"), u"App", inner);
  EXPECT_EQ(outer.Code(), ErrorCode::Timeout);
  EXPECT_EQ(outer.SystemError(), 0);

  // Without a source argument, Source falls back to kLibrarySource.
  const ClientError platform(ErrorCode::ConnectionLost, std::u16string(u"lost"),
                             PlatformFailure{10054, "Connection reset by peer"});
  EXPECT_EQ(platform.SystemError(), 10054);
  EXPECT_EQ(platform.SystemMessage(), "Connection reset by peer");
  EXPECT_EQ(platform.Source(), kLibrarySource);
  EXPECT_EQ(platform.Inner(), nullptr);
}

// A failure is thrown and caught by copy: copying must not allocate or raise, and what a copy
// or a "moved-from" failure says stays whole.
static_assert(std::is_nothrow_copy_constructible_v<ClientError>);
static_assert(std::is_nothrow_copy_assignable_v<ClientError>);

TEST(ClientError, TextsInEitherEncodingAndTheDetailForLogs) {
  // Message and source each in either encoding.
  const ClientError mixed("caf\xC3\xA9", u"App\u00E9");
  EXPECT_EQ(mixed.Message(), u"caf\u00E9");
  EXPECT_STREQ(mixed.what(), "caf\xC3\xA9");
  EXPECT_EQ(mixed.Source(), u"App\u00E9");
  EXPECT_EQ(mixed.SourceUtf8(), "App\xC3\xA9");
  EXPECT_EQ(mixed.Detail(), mixed.Message()) << "nothing more to say";
  EXPECT_EQ(mixed.DetailUtf8(), mixed.what());

  // The platform's text in parentheses, and each inner cause's detail on a line of its own.
  const auto inner = std::make_shared<const ClientError>(
      ErrorCode::ConnectionLost, u"lost", PlatformFailure{10054, "Connection reset by peer"});
  const ClientError outer(ErrorCode::ServerError, std::string("outer"), u"Other", inner);
  EXPECT_EQ(inner->Detail(), u"lost (Connection reset by peer)");
  EXPECT_EQ(outer.Detail(), u"outer\r\nlost (Connection reset by peer)");
  EXPECT_EQ(outer.DetailUtf8(), "outer\r\nlost (Connection reset by peer)");

  ClientError copy = outer;
  const ClientError moved = std::move(copy);
  EXPECT_EQ(copy.Detail(), outer.Detail());
  EXPECT_EQ(moved.Message(), u"outer");
  EXPECT_EQ(moved.Inner(), inner);
}

}  // namespace
}  // namespace QuorvelCSC
