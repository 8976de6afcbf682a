// The protocol core without sockets: its steps driven by a driver that keeps the bytes in memory
// and hands them over in pieces of any size, as an asynchronous driver's completions would.
// Whatever the pieces, a step writes the same frames and reaches the same result, never takes
// a byte past the frame it reads (a reply read ahead refuses what follows it in the same
// receive), and leaves the broken-connection flag as the frame layer promises.
#include "session/steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/input_limits.h"
#include "quorvel/archive.h"
#include "quorvel/client_error.h"
#include "support/hex.h"
#include "support/test_server.h"

namespace {

using quorvel_test::Bytes;
using quorvel_test::FrameBytes;
using QuorvelCSC::ArchiveX;
using QuorvelCSC::ClientError;
using QuorvelCSC::ErrorCode;
using QuorvelCSC::core::Io;
using QuorvelCSC::core::Step;

// Runs `step` over `incoming`, delivering at most `piece` bytes per Read. Everything written is
// appended to `written`; `consumed` counts the bytes the step read.
struct MemoryDriver {
  MemoryDriver(Bytes in, size_t maxPiece) : incoming(std::move(in)), piece(maxPiece) {}

  Bytes incoming;
  size_t piece;
  Bytes written;
  size_t consumed = 0;
  size_t reads = 0;
  bool sawFreshRead = false;

  void Run(Step& step) {
    Io io = step.Resume(0);
    while (io.kind != Io::Done) {
      size_t n = 0;
      if (io.kind == Io::Write) {
        for (uint8_t i = 0; i < io.outCount; ++i) {
          written.insert(written.end(), io.out[i].data, io.out[i].data + io.out[i].size);
        }
      } else if (io.kind == Io::Read) {
        ASSERT_GT(io.inSize, 0u);
        sawFreshRead |= io.fresh;
        n = std::min({piece, io.inSize, incoming.size() - consumed});
        if (n == 0) {
          // The peer closed: the driver's failure, handed to the step.
          io = step.Fail(std::make_exception_ptr(
              ClientError(ErrorCode::ConnectionLost, u"Communication error with server")));
          continue;
        }
        std::memcpy(io.in, incoming.data() + consumed, n);
        consumed += n;
        ++reads;
      } else {
        ASSERT_EQ(io.kind, Io::Work) << "a call step asked for a connection";
      }
      io = step.Resume(n);
    }
  }
};

using quorvel_test::Text;

std::optional<ErrorCode> CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ClientError& e) {
    return e.Code();
  }
  return std::nullopt;
}

TEST(StepsTest, ACallReadsItsReplyInPiecesOfAnySize) {
  const ArchiveX request = Text(u"hello");
  const Bytes reply = Text(u"a reply long enough to come in several pieces").GetBytes();
  for (size_t piece : {size_t{1}, size_t{3}, size_t{8}, size_t{4096}}) {
    SCOPED_TRACE(piece);
    Bytes incoming = FrameBytes(9, reply);
    incoming.push_back(0xEE);  // the start of whatever follows
    MemoryDriver driver(incoming, piece);
    bool broken = false;
    QuorvelCSC::core::CallStep step(request, 0x109, broken, nullptr, false);
    driver.Run(step);
    EXPECT_EQ(driver.written, FrameBytes(9, request.GetBytes())) << "the type is the low 8 bits";
    ASSERT_TRUE(step.result().has_value());
    EXPECT_EQ(step.result()->GetString(), u"a reply long enough to come in several pieces");
    EXPECT_FALSE(broken);
    EXPECT_TRUE(driver.sawFreshRead);
    EXPECT_EQ(driver.consumed, 8 + reply.size()) << "read past the reply frame";
  }
}

// A small reply comes whole in the call's first receive; whatever came with it past its end
// means the server is out of step with the requests, and the connection is not used again.
TEST(StepsTest, ASmallReplyIsReadInOneReceiveAndNothingMayFollowIt) {
  const ArchiveX request = Text(u"hello");
  const Bytes small = FrameBytes(9, Text(u"ok").GetBytes());
  Bytes followed = small;
  followed.push_back(0xEE);
  const Bytes empty = FrameBytes(9);
  Bytes emptyFollowed = empty;
  emptyFollowed.push_back(0x09);
  struct Case {
    const char* what;
    Bytes incoming;
    std::optional<ErrorCode> code;
    bool broken;
    size_t reads;
  };
  const Case cases[] = {
      {"small reply", small, std::nullopt, false, 1},
      {"empty reply", empty, std::nullopt, false, 1},
      {"small reply and a byte more", followed, ErrorCode::MalformedReply, true, 1},
      {"empty reply and a byte more", emptyFollowed, ErrorCode::MalformedReply, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryDriver driver(c.incoming, 4096);
    bool broken = false;
    QuorvelCSC::core::CallStep step(request, 9, broken, nullptr, false);
    EXPECT_EQ(CodeOf([&] { driver.Run(step); }), c.code);
    EXPECT_EQ(broken, c.broken);
    EXPECT_EQ(driver.reads, c.reads);
    if (!c.code && c.incoming.size() > 8) {
      ASSERT_TRUE(step.result().has_value());
      EXPECT_EQ(step.result()->GetString(), u"ok");
    }
  }
}

// How a reply ends a call: the result, the code raised, whether the stream is still in step, and
// how much of the reply was read (a frame refused for its length is refused at its header).
TEST(StepsTest, HowAReplyEndsTheCall) {
  const Bytes bigError =
      quorvel_test::RawErrorFrameBytes(Bytes(QuorvelCSC::limits::kMaxErrorFrame + 2, 0x41));
  struct Case {
    const char* what;
    Bytes incoming;
    std::optional<ErrorCode> code;
    bool broken;
    size_t consumed;
  };
  const Case cases[] = {
      {"empty reply", FrameBytes(9), std::nullopt, false, 8},
      {"error frame", quorvel_test::ErrorFrameBytes(u"no such table"), ErrorCode::ServerError,
       false, quorvel_test::ErrorFrameBytes(u"no such table").size()},
      {"error frame over its limit", bigError, ErrorCode::MalformedReply, true, 8},
      {"payload length of 2^31", quorvel_test::Hex("09 00 00 00 00 00 00 80"),
       ErrorCode::MalformedReply, true, 8},
      {"cut in the header", quorvel_test::Hex("09 00 00"), ErrorCode::ConnectionLost, true, 3},
      {"cut in the payload", quorvel_test::Hex("09 00 00 00 10 00 00 00 01 02"),
       ErrorCode::ConnectionLost, true, 10},
  };
  const ArchiveX request = Text(u"hello");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryDriver driver(c.incoming, 5);
    bool broken = false;
    QuorvelCSC::core::CallStep step(request, 9, broken, nullptr, false);
    EXPECT_EQ(CodeOf([&] { driver.Run(step); }), c.code);
    EXPECT_EQ(broken, c.broken);
    EXPECT_EQ(driver.consumed, c.consumed);
    if (!c.code) {
      EXPECT_FALSE(step.result().has_value());
    }
  }
}

}  // namespace
