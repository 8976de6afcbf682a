#include "session/frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/input_limits.h"
#include "platform/socket.h"
#include "quorvel/text.h"
#include "session/client_access.h"
#include "session/connector.h"
#include "session/errors.h"
// Replaces the global allocator, so a test can show that a header claiming a huge payload does
// not make the client commit that much memory.
#include "support/allocation_counter.h"
#include "support/net.h"
#include "support/test_server.h"

namespace QuorvelCSC {
namespace {

using quorvel_test::Bytes;
using quorvel_test::ErrorFrameBytes;
using quorvel_test::FrameBytes;
using quorvel_test::Hex;
using quorvel_test::RawErrorFrameBytes;
using quorvel_test::Script;
using quorvel_test::TestServer;
using quorvel_test::ToHex;
using namespace std::chrono_literals;

const std::optional<std::u16string> kLib = std::u16string(u"QuorvelCSC");
constexpr int32_t kTestTimeoutMs = 5000;  // a broken exchange fails the test instead of hanging

const Bytes& kInfoReplyPayload = quorvel_test::kVersion5Info;
const Bytes kEmptyArchive = Hex("08 00 00 00 00 00 00 00");

SocketHandle ConnectTo(const TestServer& server, int32_t timeoutMs = kTestTimeoutMs) {
  return InternalConnect(kLib, u"127.0.0.1", server.Port(), timeoutMs);
}

// A Client that owns a connection to `server`, with TIMEOUT `timeoutMs`.
std::unique_ptr<Client> ConnectedClient(const TestServer& server, std::string_view callAss,
                                        int32_t timeoutMs = kTestTimeoutMs) {
  auto client = std::make_unique<Client>(callAss);
  ClientAccess::Sock(*client) = ConnectTo(server, timeoutMs);
  ClientAccess::Timeout(*client) = timeoutMs;
  return client;
}

ArchiveX CharArchive(char16_t c) {
  ArchiveX ar;
  ar.AddChar(c);
  ar.Update();
  return ar;
}

ArchiveX EmptyArchive() {
  ArchiveX ar;
  ar.Update();
  return ar;
}

// The failure a call raises, or fails the test when it raises none.
ClientError CallFailure(Client& client, const ArchiveX& ar, int32_t hdr = 9) {
  try {
    client.Call(ar, hdr);
  } catch (const ClientError& e) {
    return e;
  }
  ADD_FAILURE() << "the call raised nothing";
  return ClientError(std::u16string());
}

bool IsOpen(SocketHandle sock) { return quorvel_test::net::IsSocket(static_cast<int>(sock)); }

TEST(FrameHeader, EncodesTheBindingLayout) {
  uint8_t wire[ClientHeader::kSize];
  ClientHeader h(-1, 0x04030201);
  h.reserved[0] = h.reserved[1] = h.reserved[2] = 0xEE;  // never sent
  h.Encode(wire);
  EXPECT_EQ(Bytes(wire, wire + sizeof wire), Hex("FF 00 00 00 01 02 03 04"));
  const ClientHeader back = ClientHeader::Decode(Hex("07 AA BB CC 10 00 00 80").data());
  EXPECT_EQ(back.type, FrameReset);
  EXPECT_EQ(back.size, 0x80000010u);
}

TEST(Frames, InformationExchangeBytes) {
  // The 30-byte reply, its reserved bytes filled with what a receiver must ignore.
  const Bytes reply30 = Hex(
      "05 AB CD EF 16 00 00 00 16 00 00 00 02 00 00 00 09 05 00 00 03 00 00 00 53 00 52 00 56 00");
  TestServer server(Script().ReadFrame().Write(reply30));
  auto client = ConnectedClient(server, "QuorvelCSC");
  std::optional<ArchiveX> reply = client->Call(CharArchive(5), FrameInformation);

  EXPECT_EQ(ToHex(server.Received(0)), "05 00 00 00 0B 00 00 00 0B 00 00 00 01 00 00 00 09 05 00");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Count(), 2);
  EXPECT_EQ(reply->GetChar(), 5);
  EXPECT_EQ(reply->GetString(), u"SRV");
  EXPECT_EQ(reply->GetBytes(), kInfoReplyPayload);
}

TEST(Frames, TypeIsTheLowByteOfHdr) {
  struct Case {
    int32_t hdr;
    uint8_t wire;
  };
  const std::vector<Case> cases = {
      {261, 0x05}, {-1, 0xFF}, {0x7F, 0x7F}, {-128, 0x80}, {256, 0x00}};
  Script script;
  for (size_t i = 0; i < cases.size(); ++i) script.ReadFrame().Reply(1);
  TestServer server(script);
  auto client = ConnectedClient(server, "QuorvelCSC");
  for (const Case& c : cases) EXPECT_FALSE(client->Call(EmptyArchive(), c.hdr).has_value());

  const std::vector<Bytes> frames = server.Frames(0);
  ASSERT_EQ(frames.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(frames[i], FrameBytes(static_cast<int8_t>(cases[i].wire), kEmptyArchive))
        << "hdr " << cases[i].hdr << " sent " << ToHex(frames[i]);
  }
}

TEST(Frames, SendsOnlyWhatUpdateRecorded) {
  TestServer server(Script().ReadFrame().Reply(1).ReadFrame().Reply(1));
  auto client = ConnectedClient(server, "QuorvelCSC");
  ArchiveX never;  // items but no Update: the archive is still its 8 zero header bytes
  never.AddInt32(7);
  never.AddString(u"x");
  client->Call(never, 9);
  ArchiveX later = CharArchive(5);
  later.AddInt32(1);  // after the last Update: not part of the archive yet
  client->Call(later, 9);

  EXPECT_EQ(server.Frames(0),
            (std::vector<Bytes>{Hex("09 00 00 00 08 00 00 00 00 00 00 00 00 00 00 00"),
                                Hex("09 00 00 00 0B 00 00 00 0B 00 00 00 01 00 00 00 09 05 00")}));
}

TEST(Frames, ReplyWithoutPayloadIsNoneAndEmptyArchiveHasNoItems) {
  TestServer server(Script().ReadFrame().Reply(3).ReadFrame().Reply(3, kEmptyArchive));
  auto client = ConnectedClient(server, "QuorvelCSC");
  EXPECT_FALSE(client->Call(EmptyArchive(), 3).has_value());
  std::optional<ArchiveX> empty = client->Call(EmptyArchive(), 3);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Count(), 0);
  EXPECT_EQ(empty->Size(), 8);
}

TEST(Frames, ErrorFrameFailsTheCallAndLeavesTheConnectionInStep) {
  EXPECT_EQ(ErrorFrameBytes(u"Bad"), Hex("00 00 00 00 08 00 00 00 42 00 61 00 64 00 00 00"));
  for (const char* callAss : {"QuorvelCSC", "quorvelcsc", "OtherApp"}) {
    const bool detailed = std::string_view(callAss) != "OtherApp";
    TestServer server(
        Script().ReadFrame().ReplyError(u"Bad").ReadFrame().Reply(5, kInfoReplyPayload));
    auto client = ConnectedClient(server, callAss);

    const ClientError e = CallFailure(*client, CharArchive(5));
    EXPECT_EQ(e.Message(), detailed ? u"Bad" : kCommunicationError) << callAss;
    EXPECT_EQ(e.Source(), u"QuorvelCSC");
    EXPECT_EQ(e.Inner(), nullptr);

    std::optional<ArchiveX> second = client->Call(CharArchive(5), FrameInformation);
    ASSERT_TRUE(second.has_value()) << callAss;
    EXPECT_EQ(second->GetBytes(), kInfoReplyPayload);
  }
}

TEST(Frames, ErrorTextNeverExtendsBeyondThePayload) {
  struct Case {
    const char* payload;
    std::u16string text;
  };
  const std::vector<Case> cases = {
      {"42 00 61 00 64 00 00 00", u"Bad"},
      {"42 00 61 00 64 00", u"Bad"},      // no NUL: the whole payload
      {"42 00 61 00 64", u"Ba"},          // odd length: the last half unit is dropped
      {"", u""},                          // empty payload
      {"00 00 41 00", u""},               // NUL first
      {"42 00 00 00 63 00 00 00", u"B"},  // the text ends at the first NUL
      {"00 42 61 00", u"\u4200a"},        // a zero byte at an odd offset is no NUL
  };
  Script script;
  for (const Case& c : cases) script.ReadFrame().Write(RawErrorFrameBytes(Hex(c.payload)));
  script.ReadFrame().Reply(1);  // each error payload was read in full: still in step
  TestServer server(script);
  auto client = ConnectedClient(server, "QuorvelCSC");
  for (const Case& c : cases) {
    EXPECT_EQ(CallFailure(*client, EmptyArchive()).Message(), c.text) << "payload " << c.payload;
  }
  EXPECT_FALSE(client->Call(EmptyArchive(), 1).has_value());
}

// An error frame is bounded like any other: by the frame's own limit (the token cap in the token
// exchange) and by limits::kMaxErrorFrame everywhere. One at the bound is read and raised, and the
// stream stays in step; one past it is a malformed reply, refused before any of its payload is
// read, and the stream is out of step.
TEST(Frames, ErrorFramesAreBoundedLikeEveryOtherFrame) {
  struct Case {
    uint32_t maxLen;
    uint32_t size;
    bool refused;
  };
  const std::vector<Case> cases = {
      {INT32_MAX, limits::kMaxErrorFrame, false},
      {INT32_MAX, limits::kMaxErrorFrame + 2, true},
      {limits::kMaxSecurityToken, limits::kMaxSecurityToken, false},
      {limits::kMaxSecurityToken, limits::kMaxSecurityToken + 2, true},
      {100, 100, false},
      {100, 102, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes under a limit of " + std::to_string(c.maxLen));
    // 'A's ended by a NUL unit.
    Bytes payload(c.size);
    for (size_t i = 0; i + 2 < payload.size(); i += 2) payload[i] = 'A';
    TestServer server(Script().ReadFrame().Write(RawErrorFrameBytes(payload)).Stall());
    const SocketHandle sock = ConnectTo(server);
    ArchiveX ar = EmptyArchive();
    EXPECT_TRUE(Send(sock, 5, ar.Buffer().data(), ar.Size()));
    ClientHeader hdr;
    bool broken = false;
    try {
      RecvFrame(sock, hdr, broken, c.maxLen);
      ADD_FAILURE() << "an error frame raised nothing";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.Code(), c.refused ? ErrorCode::MalformedReply : ErrorCode::ServerError);
      EXPECT_EQ(e.Message().size(), c.refused ? 20u : c.size / 2 - 1);
    }
    EXPECT_EQ(broken, c.refused);
    // Read no further: what follows the refused header is its payload, unread.
    if (c.refused) {
      EXPECT_EQ(Recv(sock, 2), Hex("41 00"));
    }
    platform::closesocket(sock);
  }
}

// A server that answers with a 256 MiB error frame costs the client nothing like it: the frame
// is refused at its header, and the connection is broken.
TEST(Frames, HugeErrorFrameCostsNothingLikeItsSize) {
  if (!quorvel_test::kCountsMalloc) {
    GTEST_SKIP() << "the payload block comes from malloc, which only a glibc build without "
                    "sanitizers counts";
  }
  constexpr uint32_t kSize = 256u << 20;
  const Bytes header = Hex("00 00 00 00 00 00 00 10");  // type 0, 2^28 bytes
  // Made here: the server's thread allocates nothing while the client's allocations are counted.
  const Bytes piece(1 << 20, 'A');
  TestServer server(Script().ReadFrame().Do([&](quorvel_test::Peer& peer) {
    peer.Write(header);
    // The whole frame, a piece at a time, for as long as the client takes it.
    for (uint32_t sent = 0; sent < kSize; sent += static_cast<uint32_t>(piece.size())) {
      peer.Write(piece);
    }
  }));
  auto client = ConnectedClient(server, "QuorvelCSC");
  const ArchiveX request = CharArchive(5);
  const size_t before = quorvel_test::g_AllocatedBytes.load();
  const ClientError e = CallFailure(*client, request);
  const size_t cost = quorvel_test::g_AllocatedBytes.load() - before;
  EXPECT_EQ(e.Code(), ErrorCode::MalformedReply);
  EXPECT_FALSE(client->IsConnected());
  // Everything the call took, the failure's texts included: far below the bound itself.
  EXPECT_LT(cost, limits::kMaxErrorFrame) << cost << " bytes allocated";
}

TEST(Frames, RepliesInPiecesAreAssembled) {
  const Bytes reply = FrameBytes(5, kInfoReplyPayload);
  const Bytes error = ErrorFrameBytes(u"Bad");
  // Each reply cut at these offsets, the header itself cut wherever a segment may end.
  const std::vector<std::vector<size_t>> cuts = {{1},    {3},         {4},          {7},
                                                 {2, 5}, {8, 12, 29}, {3, 8, 9, 20}};
  Script script;
  for (const auto& c : cuts) script.ReadFrame().WritePieces(reply, c, 30ms);
  script.ReadFrame().WritePieces(error, {5, 11}, 30ms);
  TestServer server(script);
  auto client = ConnectedClient(server, "QuorvelCSC");
  for (const auto& c : cuts) {
    std::optional<ArchiveX> got = client->Call(CharArchive(5), FrameInformation);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->GetBytes(), kInfoReplyPayload)
        << "cut " << c.size() << " times, first at " << c[0];
  }
  EXPECT_EQ(CallFailure(*client, CharArchive(5)).Message(), u"Bad");
}

// Each way a reply can go wrong, with the failure the calling component name QuorvelCSC sees;
// under any other name every one of them is the general message.
struct FailureCase {
  const char* name;
  Script script;
  std::u16string detailed;  // empty: any message of the archive reader
};

std::vector<FailureCase> FailureCases() {
  const Bytes reply = FrameBytes(5, kInfoReplyPayload);
  const Bytes cutHeader(reply.begin(), reply.begin() + 5);
  const Bytes cutPayload(reply.begin(), reply.begin() + 17);
  return {
      {"error frame", Script().ReadFrame().ReplyError(u"Bad"), u"Bad"},
      {"closed instead of a reply", Script().ReadFrame().Close(),
       std::u16string(kCommunicationError)},
      {"closed inside the header", Script().ReadFrame().Write(cutHeader).Close(),
       std::u16string(kCommunicationError)},
      {"closed inside the payload", Script().ReadFrame().Write(cutPayload).Close(),
       std::u16string(kCommunicationError)},
      {"closed inside an error text",
       Script().ReadFrame().Write(Hex("00 00 00 00 08 00 00 00 42 00")).Close(),
       std::u16string(kCommunicationError)},
      {"length of 2^31", Script().ReadFrame().Write(Hex("05 00 00 00 00 00 00 80")).Stall(),
       u"Invalid frame length"},
      {"payload too short for an archive", Script().ReadFrame().Reply(5, Hex("03 00 00")), u""},
  };
}

TEST(Frames, EveryFailurePassesThroughOnlyToQuorvelCSC) {
  for (const char* callAss : {"QuorvelCSC", "QUORVELcsc", "OtherApp", ""}) {
    const bool detailed = EqualsIgnoreCase(Utf8ToUtf16(callAss), u"QuorvelCSC");
    for (FailureCase& c : FailureCases()) {
      TestServer server(c.script);
      auto client = ConnectedClient(server, callAss);
      const ClientError e = CallFailure(*client, CharArchive(5));
      if (detailed && !c.detailed.empty()) {
        EXPECT_EQ(e.Message(), c.detailed) << c.name;
      } else if (!detailed) {
        EXPECT_EQ(e.Message(), kCommunicationError) << c.name << " under " << callAss;
        EXPECT_EQ(e.Source(), u"QuorvelCSC");
        EXPECT_EQ(e.Inner(), nullptr);
      }
      // Whatever failed, the call did not close the client's connection.
      EXPECT_TRUE(IsOpen(ClientAccess::Sock(*client))) << c.name;
    }
  }
}

TEST(Frames, NoCallAssSeesOnlyTheGeneralMessage) {
  TestServer server(Script().ReadFrame().ReplyError(u"Bad"));
  Client client{std::optional<std::u16string>()};
  ClientAccess::Sock(client) = ConnectTo(server);
  EXPECT_EQ(CallFailure(client, CharArchive(5)).Message(), kCommunicationError);
}

TEST(Frames, CallWithoutConnectionFails) {
  Client client{std::string_view("QuorvelCSC")};
  const ClientError e = CallFailure(client, CharArchive(5));
  EXPECT_EQ(e.Message(), u"The session is not connected");
  EXPECT_EQ(e.Code(), ErrorCode::NotConnected);
}

TEST(Frames, ArchiveWhoseSizeLiesOutsideItsBufferIsNotSent) {
  TestServer server(Script().ReadFrame().Reply(1));
  auto client = ConnectedClient(server, "QuorvelCSC");
  // Built over bytes whose header claims 100 bytes where 8 are.
  const ArchiveX corrupt(Hex("64 00 00 00 00 00 00 00"));
  EXPECT_EQ(CallFailure(*client, corrupt).Message(), u"Archive size lies outside the buffer");
  // Nothing went out, so the stream is in step for the next call.
  EXPECT_FALSE(client->Call(EmptyArchive(), 1).has_value());
  EXPECT_EQ(server.Frames(0), std::vector<Bytes>{FrameBytes(1, kEmptyArchive)});
}

TEST(Frames, ArchiveBuiltFurtherIntoItsBufferSendsItsOwnBytes) {
  TestServer server(Script().ReadFrame().Reply(1));
  auto client = ConnectedClient(server, "QuorvelCSC");
  const ArchiveX inner(Hex("AA BB CC DD 0B 00 00 00 01 00 00 00 09 05 00 EE"), 4);
  client->Call(inner, 5);
  EXPECT_EQ(ToHex(server.Received(0)), "05 00 00 00 0B 00 00 00 0B 00 00 00 01 00 00 00 09 05 00");
}

TEST(Frames, StalledReplyEndsAtTheConnectionTimeLimit) {
  const Bytes reply = FrameBytes(5, kInfoReplyPayload);
  for (const Bytes& partial : {Bytes{}, Bytes(reply.begin(), reply.begin() + 6),
                               Bytes(reply.begin(), reply.begin() + 20)}) {
    TestServer server(Script().ReadFrame().Write(partial).Stall());
    auto client = ConnectedClient(server, "QuorvelCSC", 200);
    EXPECT_EQ(CallFailure(*client, CharArchive(5)).Message(), kCommunicationError)
        << partial.size() << " bytes before the stall";
  }
}

TEST(Frames, LengthOfTwoToTheThirtyFirstIsRefusedBeforeReading) {
  TestServer server(Script().ReadFrame().Write(Hex("05 00 00 00 00 00 00 80 11 22 33")).Stall());
  const SocketHandle sock = ConnectTo(server);
  ArchiveX ar = EmptyArchive();
  EXPECT_TRUE(Send(sock, 5, ar.Buffer().data(), ar.Size()));
  ClientHeader hdr;
  RecvHeader(sock, hdr);
  EXPECT_EQ(hdr.size, 0x80000000u);
  try {
    Recv(sock, hdr.size);
    ADD_FAILURE() << "Recv accepted a length of 2^31";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.Message(), u"Invalid frame length");
  }
  // Nothing was read: the bytes behind the header are still there.
  EXPECT_EQ(Recv(sock, 3), Hex("11 22 33"));
  platform::closesocket(sock);
}

TEST(Frames, HugeClaimedLengthCommitsOnlyWhatArrives) {
  if (!quorvel_test::kCountsMalloc) {
    GTEST_SKIP() << "the payload block comes from malloc, which only a glibc build without "
                    "sanitizers counts";
  }
  Bytes partial = Hex("05 00 00 00 FF FF FF 7F");  // claims 2^31 - 1 bytes
  partial.resize(partial.size() + 100, 0x5A);
  TestServer server(Script().ReadFrame().Write(partial).Close());
  const SocketHandle sock = ConnectTo(server);
  ArchiveX ar = EmptyArchive();
  EXPECT_TRUE(Send(sock, 5, ar.Buffer().data(), ar.Size()));
  ClientHeader hdr;
  RecvHeader(sock, hdr);
  quorvel_test::g_LargestAllocation = 0;
  EXPECT_THROW(Recv(sock, hdr.size), ClientError);
  EXPECT_LE(quorvel_test::g_LargestAllocation.load(), limits::kMaxUpfrontPayload);
  platform::closesocket(sock);
}

TEST(Frames, LargePayloadsGrowToExactlyTheirLength) {
  // Around the up-front limit and well past it, where the block grows as bytes come; the server
  // writes in pieces, so the block grows between receives.
  const std::vector<size_t> lengths = {limits::kMaxUpfrontPayload, limits::kMaxUpfrontPayload + 1,
                                       3 * limits::kMaxUpfrontPayload + 12345};
  Script script;
  std::vector<Bytes> payloads;
  for (size_t n : lengths) {
    Bytes p(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 7 + i / 251);
    script.ReadFrame().WritePieces(FrameBytes(4, p), {5, 8 + n / 3, 8 + n / 3 + 1}, 10ms);
    payloads.push_back(std::move(p));
  }
  TestServer server(script);
  const SocketHandle sock = ConnectTo(server);
  for (const Bytes& p : payloads) {
    EXPECT_TRUE(Send(sock, 4, nullptr, 0));
    ClientHeader hdr;
    RecvHeader(sock, hdr);
    ASSERT_EQ(hdr.size, p.size());
    const ByteBlock got = RecvPayload(sock, hdr.size);
    ASSERT_EQ(got.size(), p.size());
    EXPECT_TRUE(std::equal(p.begin(), p.end(), got.data()))
        << "payload of " << p.size() << " bytes differs";
  }
  platform::closesocket(sock);
}

// A reply whose length is honest costs one block, whatever its size, and the reply archive takes
// that block over: past the up-front limit it grows in place rather than into new blocks.
TEST(Frames, HonestReplyTakesOneBlockWhateverItsSize) {
  if (!quorvel_test::kCountsMalloc) {
    GTEST_SKIP() << "the payload block comes from malloc, which only a glibc build without "
                    "sanitizers counts";
  }
  const std::vector<size_t> sizes = {30, 64 * 1024, 3 * limits::kMaxUpfrontPayload + 12345};
  Script script;
  std::vector<Bytes> items;
  for (size_t n : sizes) {
    Bytes item(n - 13);
    for (size_t i = 0; i < item.size(); ++i) item[i] = static_cast<uint8_t>(i ^ (i >> 8));
    ArchiveX reply;
    reply.AddByteArray(item);
    reply.Update();
    script.ReadFrame().Reply(6, reply.GetBytes());
    items.push_back(std::move(item));
  }
  TestServer server(script);
  const SocketHandle sock = ConnectTo(server);
  const ArchiveX request = EmptyArchive();
  for (size_t i = 0; i < sizes.size(); ++i) {
    const size_t before = quorvel_test::t_Blocks;
    std::optional<ArchiveX> reply = InternalCall(kLib, sock, request, 6);
    EXPECT_EQ(quorvel_test::t_Blocks - before, 1u) << sizes[i] << "-byte reply";
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Size(), static_cast<int32_t>(sizes[i]));
    const auto view = reply->GetByteArrayView();
    ASSERT_TRUE(view.has_value());
    EXPECT_TRUE(std::equal(view->begin(), view->end(), items[i].begin(), items[i].end()));
  }
  platform::closesocket(sock);
}

TEST(Frames, SendFinishesAFrameThatOutlastsTheSendTimeLimit) {
#ifdef _WIN32
  GTEST_SKIP() << "Winsock ends a blocking send at its time limit with WSAETIMEDOUT and leaves "
                  "the socket in an undefined state: there is no short count to go on from";
#endif
  // The server reads nothing for longer than the send time limit, so the kernel's buffers fill
  // and the first send returns short; the frame must still arrive whole.
  Bytes payload(16 << 20);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i ^ (i >> 9));
  TestServer server(Script().Pause(300ms).ReadFrame());
  const SocketHandle sock = ConnectTo(server, 200);
  EXPECT_TRUE(Send(sock, 9, payload.data(), static_cast<int32_t>(payload.size())));
  ASSERT_TRUE(server.WaitScriptDone(0, 20s));
  EXPECT_EQ(server.ScriptError(0), std::nullopt);
  const std::vector<Bytes> frames = server.Frames(0);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0] == FrameBytes(9, payload));
  platform::closesocket(sock);
}

// Send must not meet a failure of its own making: it allocates nothing.
TEST(Frames, SendAllocatesNothing) {
  // The server sleeps through the sends, so only this thread can allocate meanwhile.
  TestServer server(Script().Pause(500ms).ReadFrame().ReadFrame().ReadFrame());
  const SocketHandle sock = ConnectTo(server);
  ASSERT_TRUE(server.WaitForConnections(1));
  std::this_thread::sleep_for(50ms);
  const Bytes payload(3000, 0x42);
  const size_t before = quorvel_test::g_AllocatedBytes.load();
  EXPECT_TRUE(Send(sock, 3, nullptr, 0));
  EXPECT_TRUE(Send(sock, 4, payload.data(), static_cast<int32_t>(payload.size())));
  EXPECT_TRUE(Send(sock, 5, payload.data(), 1));
  EXPECT_EQ(quorvel_test::g_AllocatedBytes.load(), before);
  ASSERT_TRUE(server.WaitScriptDone(0, 5s));
  EXPECT_EQ(server.Frames(0), (std::vector<Bytes>{FrameBytes(3), FrameBytes(4, payload),
                                                  FrameBytes(5, Bytes{0x42})}));
  platform::closesocket(sock);
}

// The gather send may take its buffers a fixed batch at a time; more than one batch, with empty
// buffers among them, still leaves in order. (16 buffers: what every backend accepts.)
TEST(Frames, GatherSendKeepsOrderAcrossBatches) {
  constexpr size_t kBuffers = 16;
  Bytes bytes(kBuffers);
  std::vector<platform::WSABUF> buffers;
  Bytes expected;
  for (size_t i = 0; i < kBuffers; ++i) {
    bytes[i] = static_cast<uint8_t>(i);
    const uint32_t len = i % 3 == 0 ? 0 : 1;
    buffers.push_back({len, &bytes[i]});
    if (len) expected.push_back(bytes[i]);
  }
  TestServer server(Script().ReadBytes(expected.size()));
  const SocketHandle sock = ConnectTo(server);
  uint32_t sent = 0;
  EXPECT_EQ(platform::WSASend(sock, buffers.data(), kBuffers, &sent, 0), 0);
  EXPECT_EQ(sent, expected.size());
  ASSERT_TRUE(server.WaitScriptDone(0, 5s));
  EXPECT_EQ(server.Received(0), expected);
  platform::closesocket(sock);
}

TEST(Reset, SendsTheEmptyArchiveAndReportsWithoutClosing) {
  const int before = quorvel_test::OpenDescriptorCount();
  std::vector<SocketHandle> socks;
  {
    TestServer server(std::vector<Script>{
        Script().ReadFrame().Reply(7).ReadFrame().Reply(7, kInfoReplyPayload).ReadFrame().Reply(1),
        Script().ReadFrame().ReplyError(u"no").ReadFrame().Reply(1), Script().ReadFrame().Close(),
        Script().ReadFrame().Reply(7, Hex("01 02")),  // not readable as an archive
    });
    const SocketHandle good = ConnectTo(server);
    EXPECT_TRUE(Reset(kLib, good));  // a reply without payload
    EXPECT_TRUE(Reset(kLib, good));  // a reply with an archive, read in full and dropped
    EXPECT_FALSE(InternalCall(kLib, good, EmptyArchive(), 1).has_value());  // still in step
    const std::vector<Bytes> frames = server.Frames(0);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0], Hex("07 00 00 00 08 00 00 00 08 00 00 00 00 00 00 00"));

    const SocketHandle refused = ConnectTo(server);
    EXPECT_FALSE(Reset(kLib, refused));  // an error frame, read in full
    EXPECT_FALSE(InternalCall(kLib, refused, EmptyArchive(), 1).has_value());  // still in step
    const SocketHandle closed = ConnectTo(server);
    EXPECT_FALSE(Reset(std::nullopt, closed));
    const SocketHandle garbled = ConnectTo(server);
    EXPECT_FALSE(Reset(kLib, garbled));

    socks = {good, refused, closed, garbled};
    for (SocketHandle s : socks) EXPECT_TRUE(IsOpen(s)) << "Reset closed a connection";
  }
  for (SocketHandle s : socks) platform::closesocket(s);
  EXPECT_EQ(quorvel_test::OpenDescriptorCount(), before);
}

TEST(TestServerSupport, StopsStalledConnectionsAndLeaksNoDescriptor) {
  const int before = quorvel_test::OpenDescriptorCount();
  SocketHandle a = 0;
  SocketHandle b = 0;
  {
    TestServer server(Script().ReadFrame().Stall());
    a = ConnectTo(server);
    b = ConnectTo(server);
    EXPECT_TRUE(Send(a, 1, nullptr, 0));
    ASSERT_TRUE(server.WaitForConnections(2));
    // The server stops with one connection stalled and one blocked reading a frame.
  }
  platform::closesocket(a);
  platform::closesocket(b);
  EXPECT_EQ(quorvel_test::OpenDescriptorCount(), before);
}

}  // namespace
}  // namespace QuorvelCSC
