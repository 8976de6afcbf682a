// The frame trace of a Client: what it reports is what went over the wire, frame for frame, and a
// trace that misbehaves changes nothing about the session.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "quorvel/client.h"
#include "quorvel/trace.h"
#include "support/test_server.h"

namespace QuorvelCSC {
namespace {

using quorvel_test::Bytes;
using quorvel_test::ErrorFrameBytes;
using quorvel_test::FrameBytes;
using quorvel_test::Hex;
using quorvel_test::Script;
using quorvel_test::TestServer;

const Bytes& kInfoReply = quorvel_test::kVersion5Info;
constexpr std::u16string_view kNoAuth = u"[;];AUTHENTICATION=None;TIMEOUT=5";

struct Seen {
  TraceDirection direction;
  Bytes frame;  // rebuilt from the trace: header and payload
  bool redacted;
  std::chrono::system_clock::time_point time;
};

// The returned callback holds `seen` by reference, so the vector must outlive the Client that
// carries the trace. Each payload is copied into owned Bytes, so an entry stays valid after the
// callback returns.
TraceCallback Collect(std::vector<Seen>& seen) {
  return [&seen](const TraceFrame& f) {
    Bytes payload(f.Payload.begin(), f.Payload.end());
    Bytes frame = FrameBytes(f.Type, payload);
    // FrameBytes takes the length from the payload; the trace's own length must agree.
    EXPECT_EQ(f.Length, payload.size());
    seen.push_back({f.Direction, frame, f.Redacted, f.Time});
  };
}

ArchiveX Request(int32_t n) {
  ArchiveX ar;
  ar.AddString(u"ask");
  ar.AddInt32(n);
  ar.Update();
  return ar;
}

TEST(TraceTest, HoldsEveryFrameAsTheServerSawAndSentIt) {
  const Bytes answer = Request(99).GetBytes();
  // The replies line up with the four client steps below: Connect gets the type 5 frame, the first
  // Call the type 42 answer, the second Call the error frame that makes it throw, and the third
  // Call a type 9 frame without payload, which yields no value.
  const std::vector<Bytes> replies = {FrameBytes(5, kInfoReply), FrameBytes(42, answer),
                                      ErrorFrameBytes(u"no such thing"), FrameBytes(9)};
  Script script;
  // Reading one frame before each reply makes the traffic alternate strictly, so the loop below
  // can expect sent frames at even positions of `seen` and each reply right after: for i = 2 the
  // request is entry 4 and its reply entry 5.
  for (const Bytes& r : replies) script.ReadFrame().Write(r);
  TestServer server(script);

  std::vector<Seen> seen;
  Client client(std::string_view("QuorvelCSC"));
  client.SetTrace(Collect(seen));
  client.Connect(u"127.0.0.1", server.Port(), kNoAuth);
  EXPECT_TRUE(client.Call(Request(1), 42).has_value());
  EXPECT_THROW(client.Call(Request(2), 43), ClientError);
  EXPECT_FALSE(client.Call(Request(3), 9).has_value());
  client.Close();

  ASSERT_TRUE(server.WaitScriptDone(0));
  const std::vector<Bytes> sent = server.Frames(0);
  ASSERT_EQ(sent.size(), 4u);
  ASSERT_EQ(seen.size(), 8u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[2 * i].direction, TraceDirection::Sent);
    EXPECT_EQ(seen[2 * i].frame, sent[i]);
    EXPECT_EQ(seen[2 * i + 1].direction, TraceDirection::Received);
    EXPECT_EQ(seen[2 * i + 1].frame, replies[i]);
  }
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_FALSE(seen[i].redacted);
    if (i > 0) {
      // Equal times are accepted, since two frames can fall within one clock tick.
      EXPECT_LE(seen[i - 1].time, seen[i].time);
    }
  }
}

TEST(TraceTest, ThrowingTraceLeavesTheSessionInStepAndMovesWithTheClient) {
  TestServer server(
      Script().ReadFrame().Reply(5, kInfoReply).AnswerEveryFrame(FrameBytes(9, kInfoReply)));
  int calls = 0;
  Client client(std::string_view("QuorvelCSC"));
  client.SetTrace([&calls](const TraceFrame&) {
    ++calls;
    throw std::runtime_error("trace failed");
  });
  client.Connect(u"127.0.0.1", server.Port(), kNoAuth);
  // One frame sent and one received: Connect completed although the callback threw on both.
  EXPECT_EQ(calls, 2);
  Client moved(std::move(client));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(moved.Call(Request(i), 9).has_value());
  EXPECT_TRUE(moved.IsConnected());
  // 2 from Connect plus 3 calls of 2 frames each; the callback went along with the move.
  EXPECT_EQ(calls, 8);
  // The moved-from Client is a new one: no trace.
  client.Connect(u"127.0.0.1", server.Port(), kNoAuth);
  EXPECT_EQ(calls, 8);
}

}  // namespace
}  // namespace QuorvelCSC
