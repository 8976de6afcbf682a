// The failure type's codes: their names, and the code of a failure built without one.
#include "quorvel/client_error.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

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

}  // namespace
}  // namespace QuorvelCSC
