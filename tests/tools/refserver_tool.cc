// quorvel-refserver as a program: what --verbose tells of connections and frames, why a start
// fails, which --version values it takes, and that with --run its own lines stay off the
// command's standard output. The server runs as a child process on a port it chooses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/archive.h"
#include "quorvel/client.h"
#include "quorvel/client_error.h"
#include "support/net.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using QuorvelCSC::ArchiveX;
using QuorvelCSC::Client;
using QuorvelCSC::ClientError;
namespace net = quorvel_test::net;

// A file that does not exist yet reads as "", so the loops that poll Out() and Err() need no check
// of their own for it.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Text after the last newline is dropped: "a\nb" gives just {"a"}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

struct Outcome {
  int status;  // the exit status, or -1 when the server died of a signal
  std::string out;
  std::string err;
};

// Each test gets its own directory and at most one background server at a time, tracked by m_Pid.
// Run() and Start() write to the same two files and truncate them, so a second start in one test
// replaces what the first one printed.
class RefserverTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/quorvel-refserver-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    m_Dir = dir;
  }
  void TearDown() override {
    // A failed ASSERT leaves the test body early, and VerboseTellsOfConnectionsTurnedAway has no
    // Stop() of its own, so a server still running is ended here before its directory goes.
    if (m_Pid > 0) Stop();
    std::filesystem::remove_all(m_Dir);
  }

  // Runs the server to its end through the shell (`args` are shell words).
  Outcome Run(const std::string& args) {
    const std::string cmd =
        std::string(QUORVEL_REFSERVER) + " " + args + " < /dev/null > " + Out() + " 2> " + Err();
    const int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(Out()), Slurp(Err())};
  }

  // Starts a server that serves until Stop(); its port, read from the line it prints.
  uint16_t Start(std::vector<std::string> args) {
    // posix_spawn takes argv[0] as a path and does not search PATH. The pointers in argv reach
    // into `args`, which must not change once they are collected.
    args.insert(args.begin(), QUORVEL_REFSERVER);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // O_TRUNC removes the line of an earlier server. VersionIsTheByteAClientReads starts four in
    // turn, and the loop below could otherwise take an old port for the new one.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, Out().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, Err().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawn(&m_Pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      // The id is unspecified when posix_spawn fails; -1 keeps TearDown() from signalling some
      // other process.
      m_Pid = -1;
      ADD_FAILURE() << "cannot start " << argv[0];
      return 0;
    }
    std::smatch m;
    // The newline belongs to the pattern because the file may be read while the line is half
    // written: without it, the "41" of a port 41873 would pass for the whole number.
    const std::regex listening("^listening on 127\\.0\\.0\\.1:([0-9]+)\n");
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      const std::string out = Slurp(Out());
      if (std::regex_search(out, m, listening)) return static_cast<uint16_t>(std::stoi(m[1]));
    }
    // ADD_FAILURE does not end the test, so port 0 tells the caller, which asserts on it. The
    // process stays in m_Pid for TearDown().
    ADD_FAILURE() << "the server never said where it listens: " << Slurp(Err());
    return 0;
  }

  // Stops the server as SIGTERM does; its exit status.
  int Stop() {
    ::kill(m_Pid, SIGTERM);
    int status = 0;
    ::waitpid(m_Pid, &status, 0);
    // The process has been reaped and its id may be reused, so TearDown() must not signal it
    // again.
    m_Pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Waits until the server's standard error holds `text`.
  bool WaitForError(const std::string& text) {
    // Each pass searches the whole file, so a text logged earlier in the test matches at once. To
    // wait for a new event, pass words that no earlier line holds.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      if (Slurp(Err()).find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::string Out() const { return m_Dir + "/out"; }
  std::string Err() const { return m_Dir + "/err"; }

  std::string m_Dir;
  pid_t m_Pid = -1;
};

// The log is compared line by line at the end, so connections must not overlap: the test waits for
// the closing line of one before it opens the next. Otherwise the lines of two connections could
// mix.
TEST_F(RefserverTool, VerboseTellsEveryConnectionAndFrame) {
  const uint16_t port =
      Start({"--port", "0", "--verbose", "--max-payload", "100", "--frame-timeout", "300"});
  ASSERT_NE(port, 0);
  ArchiveX hello;
  hello.AddString(u"hello");
  hello.Update();
  ArchiveX boom;
  boom.AddString(u"boom");
  boom.Update();
  {
    Client client("QuorvelCSC");
    client.Connect("127.0.0.1", port, "Anonymous");
    EXPECT_TRUE(client.Call(hello, 42));
    EXPECT_THROW(client.Call(boom, 11), ClientError);
    client.Close();
  }
  ASSERT_TRUE(WaitForError("closed:"));

  // Clients that break the rules, one connection after another, each with its reason.
  const struct {
    const char* name;
    // A header is 8 bytes: the type, three zero bytes and the payload's size, low byte first.
    // TooLong announces 200 bytes against a limit of 100; Stalls sends 3 of the 8 header bytes and
    // waits; HangsUp announces 10 bytes and sends 2.
    std::vector<uint8_t> bytes;
    bool hangUp;
    const char* closed;
  } rude[] = {
      {"TooLong",
       {42, 0, 0, 0, 200, 0, 0, 0},
       false,
       "frame 42 of 200 bytes is longer than the largest payload read, 100 bytes"},
      {"Stalls", {42, 0, 0}, false, "the rest of a frame did not come within 300 ms"},
      {"HangsUp",
       {42, 0, 0, 0, 10, 0, 0, 0, 1, 2},
       true,
       "the client closed the connection in the middle of a frame"},
  };
  for (const auto& c : rude) {
    SCOPED_TRACE(c.name);
    const int fd = net::TcpSocket();
    ASSERT_TRUE(net::ConnectLoopback(fd, port));
    ASSERT_EQ(net::Send(fd, c.bytes.data(), c.bytes.size()), static_cast<long>(c.bytes.size()));
    // A client that does not hang up must see the connection end, which is a readable socket with
    // 0 bytes to read. Waiting first keeps Recv from blocking for good if the server does nothing.
    if (!c.hangUp) {
      uint8_t byte;
      EXPECT_GT(net::WaitReadable(fd, 10000), 0);
      EXPECT_EQ(net::Recv(fd, &byte, 1), 0) << "the server ends the connection";
    }
    net::Close(fd);
    EXPECT_TRUE(WaitForError(std::string("closed: ") + c.closed));
  }
  EXPECT_EQ(Stop(), 0);

  const std::string size = std::to_string(hello.Size());
  const std::string boomSize = std::to_string(boom.Size());
  // Each entry is a regular expression for what follows the address, hence the escaped
  // parentheses. The frame 5 exchange is the Client's own doing; the test does not ask for it.
  const std::vector<std::string> expected = {
      "connected",
      "frame 2 \\(external authentication\\), [0-9]+ bytes: accepted as \"Anonymous\"",
      "frame 5 \\(information\\), [0-9]+ bytes: answered with frame 5 \\(information\\), [0-9]+ "
      "bytes",
      "frame 42, " + size + " bytes: echoed",
      "frame 11 \\(failure on request\\), " + boomSize + " bytes: error \"boom\"",
      "closed: the client closed the connection",
      "connected",
      "closed: frame 42 of 200 bytes is longer than the largest payload read, 100 bytes",
      "connected",
      "closed: the rest of a frame did not come within 300 ms",
      "connected",
      "closed: the client closed the connection in the middle of a frame",
  };
  const std::vector<std::string> lines = Lines(Slurp(Err()));
  ASSERT_EQ(lines.size(), expected.size()) << Slurp(Err());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(
        lines[i], std::regex("quorvel-refserver: 127\\.0\\.0\\.1:[0-9]+: " + expected[i])))
        << lines[i] << "\nexpected: " << expected[i];
  }
  EXPECT_EQ(Slurp(Out()), "listening on 127.0.0.1:" + std::to_string(port) + "\n");
}

TEST_F(RefserverTool, VerboseTellsOfConnectionsTurnedAway) {
  const uint16_t port = Start({"--port", "0", "--verbose", "--max-connections", "1"});
  ASSERT_NE(port, 0);
  const int first = net::TcpSocket();
  ASSERT_TRUE(net::ConnectLoopback(first, port));
  // The first connection must hold the one slot before the second arrives, and a successful
  // connect alone does not show that the server has accepted it.
  ASSERT_TRUE(WaitForError(": connected\n"));
  const int second = net::TcpSocket();
  ASSERT_TRUE(net::ConnectLoopback(second, port));
  uint8_t byte;
  EXPECT_GT(net::WaitReadable(second, 10000), 0);
  EXPECT_EQ(net::Recv(second, &byte, 1), 0) << "the server closes the second connection";
  EXPECT_TRUE(WaitForError(": refused: already serving the most connections at once, 1\n"));
  net::Close(second);
  net::Close(first);
}

TEST_F(RefserverTool, RunLeavesTheCommandsOutputToIt) {
  // Single quotes keep the outer shell from expanding the variable, so the inner sh takes it from
  // the environment the server gives it. Status 3 shows that the command's exit status becomes the
  // server's.
  const Outcome r = Run("--port 0 --run sh -c 'echo \"port $QUORVEL_REFSERVER_PORT\"; exit 3'");
  EXPECT_EQ(r.status, 3);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, std::regex("port ([0-9]+)\n"))) << r.out;
  EXPECT_EQ(r.err, "listening on 127.0.0.1:" + m[1].str() + "\n");
}

TEST_F(RefserverTool, AStartThatFailsSaysWhy) {
  const int busy = net::TcpSocket();
  // Port 0 lets the system choose a free port. The socket stays open until Run() returns, so the
  // port is taken throughout, and `--run true` ends a server that starts in spite of it.
  ASSERT_TRUE(net::BindLoopback(busy, 0) && net::Listen(busy, 1));
  const std::string port = std::to_string(net::LocalPort(busy));
  const Outcome r = Run("--port " + port + " --run true");
  net::Close(busy);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "quorvel-refserver: cannot listen on 127.0.0.1:" + port + ": Address already in use\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(RefserverTool, HelpAndUsageErrors) {
  const Outcome help = Run("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: quorvel-refserver --port N", 0), 0u);
  EXPECT_NE(help.out.find("--verbose"), std::string::npos);
  EXPECT_EQ(help.err, "");

  // Cut to 8 bits, the three versions would look valid: 256 as 0, -129 as 127 and 65541 as 5. The
  // range must be checked before the value is narrowed. Usage errors exit with 2, a failed start
  // with 1.
  const struct {
    const char* args;
    const char* message;
  } cases[] = {
      // A server that starts after all runs `true` and ends.
      {"--port 0 --version 256 --run true", "bad value for --version (-128 to 255): 256"},
      {"--port 0 --version -129 --run true", "bad value for --version (-128 to 255): -129"},
      {"--port 0 --version 65541 --run true", "bad value for --version (-128 to 255): 65541"},
      {"--port 65536 --run true", "bad value for --port: 65536"},
      {"--port 0 --loud --run true", "unknown option --loud"},
      {"--verbose --run true", "--port is required"},
      {"--port 0 --run", "--run needs a command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome r = Run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("quorvel-refserver: ") + c.message +
                         "\n(see quorvel-refserver --help)\n");
  }
}

// The client reads the version as a signed byte: 255 and -1 are both 0xFF on the wire and both
// come back as -1. Each round stops its server because m_Pid can track just one.
TEST_F(RefserverTool, VersionIsTheByteAClientReads) {
  const struct {
    const char* version;
    int8_t seen;
  } cases[] = {{"127", 127}, {"255", -1}, {"-1", -1}, {"-128", -128}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const uint16_t port = Start({"--port", "0", "--version", c.version});
    ASSERT_NE(port, 0);
    Client client("QuorvelCSC");
    try {
      client.Connect("127.0.0.1", port, "[;];AUTHENTICATION=None");
    } catch (const ClientError&) {
      // Versions below 5 are refused; the version read stays for the caller to see.
    }
    EXPECT_EQ(client.Version(), c.seen);
    client.Close();
    Stop();
  }
}

}  // namespace
