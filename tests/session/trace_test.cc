// The frame trace of a Client: what it reports is what went over the wire, frame for frame, and a
// trace that misbehaves changes nothing about the session. The trace file: private to its user,
// never written through a link or into a file someone else put there, not inherited.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/archive.h"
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

// A folder of the test's own, removed with what is in it.
class TraceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/quorvel-trace-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    m_Dir = dir;
  }
  void TearDown() override { (void)std::system(("rm -rf '" + m_Dir + "'").c_str()); }

  std::string Path(const std::string& name) const { return m_Dir + "/" + name; }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void Write(const std::string& path, const std::string& content, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // One record of a frame of type 42 with `payload`.
  static void Record(const TraceCallback& trace, const std::string& payload) {
    TraceFrame f;
    f.Type = 42;
    f.Length = static_cast<uint32_t>(payload.size());
    f.Payload = {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()};
    trace(f);
  }
  static std::string RecordBytes(const std::string& payload) {
    std::string r(20, '\0');
    r[2] = 42;
    r[4] = static_cast<char>(payload.size());
    r[16] = static_cast<char>(payload.size());
    return r + payload;
  }

  std::string m_Dir;
};

TEST_F(TraceFileTest, NewFileIsTheUsersAloneAndNotInherited) {
  const std::string path = Path("session.trace");
  const mode_t umask = ::umask(0);  // whatever the application's umask lets through
  TraceCallback trace = TraceFileWriter(path);
  ::umask(umask);
  EXPECT_EQ(Mode(path), 0600u);
  // The descriptor behind the trace closes on exec.
  int found = -1;
  DIR* fds = ::opendir("/proc/self/fd");
  ASSERT_NE(fds, nullptr);
  while (const dirent* e = ::readdir(fds)) {
    char target[4096] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && path == target) {
      found = std::atoi(e->d_name);
    }
  }
  ::closedir(fds);
  ASSERT_GE(found, 0);
  EXPECT_NE(::fcntl(found, F_GETFD) & FD_CLOEXEC, 0);
  Record(trace, "one");
  EXPECT_EQ(Read(path), "QVTRACE1" + RecordBytes("one"));
}

// An own regular file is replaced, not emptied in place: its name goes, so a hard link to it
// (another file of the user's, planted under the trace's name) keeps its content.
TEST_F(TraceFileTest, ReplaceTakesTheNameAndLeavesTheOldFileAlone) {
  const std::string path = Path("session.trace");
  const std::string other = Path("precious");
  Write(other, "keep", 0644);
  ASSERT_EQ(::link(other.c_str(), path.c_str()), 0);
  Record(TraceFileWriter(path), "new");  // Replace is the default
  EXPECT_EQ(Read(path), "QVTRACE1" + RecordBytes("new"));
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Read(other), "keep");
  // Again, over the trace written just now.
  Record(TraceFileWriter(path, TraceFileMode::Replace), "newer");
  EXPECT_EQ(Read(path), "QVTRACE1" + RecordBytes("newer"));
}

TEST_F(TraceFileTest, AppendGoesAfterAWholeTraceAndMakesItPrivate) {
  const std::string path = Path("session.trace");
  // No file yet: a new one, as by Replace.
  Record(TraceFileWriter(path, TraceFileMode::Append), "one");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  Record(TraceFileWriter(path, TraceFileMode::Append), "two");
  EXPECT_EQ(Read(path), "QVTRACE1" + RecordBytes("one") + RecordBytes("two"));
  EXPECT_EQ(Mode(path), 0600u);
  // An empty file of the user's becomes a trace.
  const std::string empty = Path("empty.trace");
  Write(empty, "", 0600);
  Record(TraceFileWriter(empty, TraceFileMode::Append), "one");
  EXPECT_EQ(Read(empty), "QVTRACE1" + RecordBytes("one"));

  // What appended records would make unreadable, or is no trace at all, is left as it was.
  struct Case {
    const char* name;
    std::string content;
  } const cases[] = {
      {"not a trace", "hello, world"},
      {"cut in a record's header", "QVTRACE1" + RecordBytes("one").substr(0, 10)},
      {"cut in a payload", "QVTRACE1" + RecordBytes("one").substr(0, 22)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Path("other");
    Write(file, c.content, 0600);
    EXPECT_THROW(TraceFileWriter(file, TraceFileMode::Append), ClientError);
    EXPECT_EQ(Read(file), c.content);
  }
}

// Links, folders, pipes and another user's file, in both modes: refused with invalid-argument,
// and nothing written anywhere.
TEST_F(TraceFileTest, RefusesWhatIsNotARegularFileOfTheUsersOwn) {
  const std::string target = Path("target");
  Write(target, "keep", 0644);
  const std::string path = Path("session.trace");
  int reader = -1;
  struct Case {
    const char* name;
    std::function<void()> plant;
  } const cases[] = {
      {"link to a file", [&] { ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0); }},
      {"dangling link", [&] { ASSERT_EQ(::symlink(Path("nowhere").c_str(), path.c_str()), 0); }},
      {"folder", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }},
      // With a reader, so that an open for writing would not wait for one.
      {"pipe",
       [&] {
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
         reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
         ASSERT_GE(reader, 0);
       }},
      {"another user's file",
       [&] {
         Write(path, "theirs", 0666);
         // Only root can give a file away; as another user the planted file would be theirs.
         if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a file of another user";
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case& c : cases) {
    for (const TraceFileMode mode : {TraceFileMode::Replace, TraceFileMode::Append}) {
      SCOPED_TRACE(std::string(c.name) + (mode == TraceFileMode::Append ? ", append" : ""));
      c.plant();
      if (IsSkipped()) return;
      try {
        TraceFileWriter(path, mode);
        ADD_FAILURE() << "not refused";
      } catch (const ClientError& e) {
        EXPECT_EQ(e.Code(), ErrorCode::InvalidArgument);
      }
      EXPECT_EQ(Read(target), "keep");
      EXPECT_EQ(::access(Path("nowhere").c_str(), F_OK), -1);
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        EXPECT_EQ(Read(path), "theirs");
        EXPECT_EQ(st.st_mode & 07777, 0666u);
      }
      if (reader >= 0) ::close(std::exchange(reader, -1));
      (void)std::system(("rm -rf '" + path + "'").c_str());
    }
  }
}

}  // namespace
}  // namespace QuorvelCSC
