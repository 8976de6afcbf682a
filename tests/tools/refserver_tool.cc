// quorvel-refserver as a program: what --verbose tells of connections and frames, why a start
// fails, which --version values it takes, that with --run its own lines stay off the command's
// standard output, when it requires authentication, how it misbehaves on request as a client
// sees it, and that it listens on IPv6 beside IPv4. The server runs as a child process on a port
// it chooses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorvel/archive.h"
#include "quorvel/client.h"
#include "quorvel/client_error.h"
#include "quorvel/text.h"
#include "support/net.h"
#include "support/test_server.h"

// Tests drive the server binary through one fixture, whose scratch directory receives the child's
// standard output and standard error as two files. Run() waits for a command to end and returns
// its status with both texts. Start() leaves a server running, polls the output file for the port
// it announces, and keeps the pid for Stop(). Tests then connect with the library's Client or with
// raw sockets and compare replies, errors and the captured text. Both ways of starting truncate
// the same two files, and only one pid is held, so read the output and call Stop() before starting
// again.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using QuorvelCSC::ArchiveX;
using QuorvelCSC::Client;
using QuorvelCSC::ClientError;
using QuorvelCSC::ErrorCode;
namespace net = quorvel_test::net;

// The variables through which a server may be told how to authenticate: a test's server sees
// only those the test sets, whatever the environment it runs in.
constexpr const char* kAuthenticationVariables[] = {"KRB5_KTNAME", "NTLM_USER_FILE"};

// A file that cannot be opened reads as an empty string, so the polling loops below treat it as
// text that has not come yet.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Only text ended by a newline counts: "a\nb\nc" gives "a" and "b", and the unfinished "c" is
// dropped. Empty lines are kept.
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

class RefserverTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/quorvel-refserver-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    m_Dir = dir;
  }
  void TearDown() override {
    // A failed ASSERT leaves a test before its own Stop(). The server is ended here, before the
    // directory that holds its output files goes away.
    if (m_Pid > 0) Stop();
    std::filesystem::remove_all(m_Dir);
  }

  // Runs the server to its end through the shell (`args` are shell words).
  Outcome Run(const std::string& args) {
    // `args` goes in unquoted so that the shell splits it and honours quotes inside it. The
    // redirections apply to the server, and a command it starts with --run inherits them unless
    // the server changes them.
    const std::string cmd =
        std::string(QUORVEL_REFSERVER) + " " + args + " < /dev/null > " + Out() + " 2> " + Err();
    const int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(Out()), Slurp(Err())};
  }

  // Starts a server that serves until Stop(), with `env` ("NAME=value") added to the
  // environment; its port, read from the line it prints.
  uint16_t Start(std::vector<std::string> args, std::vector<std::string> env = {}) {
    // The program name must go in before any pointer is taken, because inserting moves the
    // strings. argv then points into `args`, a by-value copy that outlives the spawn and whose
    // data() is writable and NUL-terminated.
    args.insert(args.begin(), QUORVEL_REFSERVER);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      bool authentication = false;
      for (const char* name : kAuthenticationVariables) {
        // The '=' check keeps a longer name that merely begins with one of these, such as
        // KRB5_KTNAME_X. It reads past the name only after strncmp has matched, so the index stays
        // within the entry.
        authentication |=
            std::strncmp(*e, name, std::strlen(name)) == 0 && (*e)[std::strlen(name)] == '=';
      }
      if (!authentication) envp.push_back(*e);
    }
    // These come after the filter, so a test can set the very variables that were just removed
    // from the inherited environment.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // O_TRUNC matters when one test starts several servers: without it the search below could find
    // the line of the previous server and return its port.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, Out().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, Err().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawn(&m_Pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno. The pid is not to be relied
    // on after a failure, so it is reset to keep TearDown() from signalling it.
    if (rc != 0) {
      m_Pid = -1;
      ADD_FAILURE() << "cannot start " << argv[0];
      return 0;
    }
    std::smatch m;
    const std::regex listening("^listening on (?:127\\.0\\.0\\.1|\\[::1\\]):([0-9]+)[^\n]*\n");
    // Looks every 10 ms for at most 10 s. On a timeout m_Pid stays set, so TearDown() still ends
    // the child; callers see port 0 and must check for it.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      const std::string out = Slurp(Out());
      // The match refers into `out`, so the port has to be converted before this pass of the loop
      // ends.
      if (std::regex_search(out, m, listening)) return static_cast<uint16_t>(std::stoi(m[1]));
    }
    ADD_FAILURE() << "the server never said where it listens: " << Slurp(Err());
    return 0;
  }

  // Stops the server as SIGTERM does; its exit status.
  int Stop() {
    ::kill(m_Pid, SIGTERM);
    int status = 0;
    ::waitpid(m_Pid, &status, 0);
    // The child is reaped and its pid may be reused, so it is forgotten at once. Stop() may be
    // called only while m_Pid is positive: kill() with -1 addresses every process the caller may
    // signal.
    m_Pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Waits until the server's standard error holds `text`.
  bool WaitForError(const std::string& text) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      // The whole file since the last start is searched, so a line from an earlier connection
      // satisfies the wait too. Pass text that only the awaited event writes.
      if (Slurp(Err()).find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::string Out() const { return m_Dir + "/out"; }
  std::string Err() const { return m_Dir + "/err"; }

  // Scratch directory of one test, removed with all its contents in TearDown().
  std::string m_Dir;
  // The running server, or -1 when there is none to stop.
  pid_t m_Pid = -1;
};

// One orderly session and then three broken ones run strictly in turn, so that the log can be
// compared line by line and in order.
TEST_F(RefserverTool, VerboseTellsEveryConnectionAndFrame) {
  // The limits are small so that the cases below can break them quickly: a payload over 100 bytes,
  // and a frame that stays incomplete for 300 ms.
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
    // The server answers frame 11 with an error frame that carries the request's string, which
    // Call() reports by throwing.
    EXPECT_THROW(client.Call(boom, 11), ClientError);
    client.Close();
  }
  // The next connection must wait for this line; otherwise its "connected" could be logged before
  // this session's "closed" and upset the expected order.
  ASSERT_TRUE(WaitForError("closed:"));

  // Clients that break the rules, one connection after another, each with its reason.
  const struct {
    const char* name;
    // Raw bytes of a frame: the type first, the payload length little-endian in bytes 4 to 7, then
    // the payload. {42, 0, 0, 0, 200, 0, 0, 0} announces 200 bytes, and "HangsUp" announces 10 but
    // sends 2.
    std::vector<uint8_t> bytes;
    // True when the client is to close first; otherwise the test expects the server to do so.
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
    if (!c.hangUp) {
      uint8_t byte;
      EXPECT_GT(net::WaitReadable(fd, 10000), 0);
      // A read of zero bytes is the orderly end of the stream; a reply of any kind would give 1
      // here.
      EXPECT_EQ(net::Recv(fd, &byte, 1), 0) << "the server ends the connection";
    }
    net::Close(fd);
    // Each case waits for its own reason, so the "closed" line of an earlier case cannot satisfy
    // it, and the next connection begins only after this one is logged.
    EXPECT_TRUE(WaitForError(std::string("closed: ") + c.closed));
  }
  EXPECT_EQ(Stop(), 0);

  const std::string size = std::to_string(hello.Size());
  const std::string boomSize = std::to_string(boom.Size());
  // Regular expressions for the part after the client's address, hence the escaped parentheses.
  // Frames 2 and 5 come from Connect(), so their sizes are left open; the sizes of the two calls
  // are known exactly.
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
  // The counts must agree before the loop, which indexes `expected` by the position in `lines`.
  ASSERT_EQ(lines.size(), expected.size()) << Slurp(Err());
  for (size_t i = 0; i < lines.size(); ++i) {
    // regex_match has to cover the whole line, so extra text at its end fails as well. Only the
    // client's port is free.
    EXPECT_TRUE(std::regex_match(
        lines[i], std::regex("quorvel-refserver: 127\\.0\\.0\\.1:[0-9]+: " + expected[i])))
        << lines[i] << "\nexpected: " << expected[i];
  }
  // Even with --verbose, standard output holds nothing but the line that announces the port.
  EXPECT_EQ(Slurp(Out()), "listening on 127.0.0.1:" + std::to_string(port) + "\n");
}

TEST_F(RefserverTool, VerboseTellsOfConnectionsTurnedAway) {
  const uint16_t port = Start({"--port", "0", "--verbose", "--max-connections", "1"});
  ASSERT_NE(port, 0);
  const int first = net::TcpSocket();
  ASSERT_TRUE(net::ConnectLoopback(first, port));
  // The first connection must hold the only place before the second is made; without this wait it
  // would not be certain which of them is turned away.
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
  // The single quotes keep the outer shell from expanding the variable, so the inner sh reads the
  // value that the server put in its environment. Its exit status 3 must come back as the server's
  // own.
  const Outcome r = Run("--port 0 --run sh -c 'echo \"port $QUORVEL_REFSERVER_PORT\"; exit 3'");
  EXPECT_EQ(r.status, 3);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, std::regex("port ([0-9]+)\n"))) << r.out;
  // With --run the announcement moves to standard error; the port that the command printed must be
  // the one announced there.
  EXPECT_EQ(r.err, "listening on 127.0.0.1:" + m[1].str() + "\n");
}

TEST_F(RefserverTool, AStartThatFailsSaysWhy) {
  const int busy = net::TcpSocket();
  // Binding port 0 lets the system pick a free port, and the listening socket holds it until Run()
  // has returned.
  ASSERT_TRUE(net::BindLoopback(busy, 0) && net::Listen(busy, 1));
  const std::string port = std::to_string(net::LocalPort(busy));
  const Outcome r = Run("--port " + port + " --run true");
  net::Close(busy);
  // Status 1 marks a start that failed, as against 2 for a command line that was not understood.
  // Had the server started, `true` would have ended it, so the test could not hang.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "quorvel-refserver: cannot listen on 127.0.0.1:" + port + ": Address already in use\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(RefserverTool, HelpAndUsageErrors) {
  const Outcome help = Run("--help");
  EXPECT_EQ(help.status, 0);
  // rfind with position 0 can match only at the start, so this asks whether the text begins with
  // the usage line.
  EXPECT_EQ(help.out.rfind("usage: quorvel-refserver --port N", 0), 0u);
  EXPECT_NE(help.out.find("--verbose"), std::string::npos);
  EXPECT_EQ(help.err, "");

  // The --version values lie just outside the range or would pass if cut to a byte: 256 would
  // become 0, -129 would become 127, and 65541, which is 65536 + 5, would become 5. The range must
  // therefore be checked on the full number.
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
      {"--port 0 --cut-reply 0 --run true", "bad value for --cut-reply: 0"},
      {"--port 0 --delay 1s --run true", "bad value for --delay: 1s"},
      {"--port 0 --stall-after -1 --run true", "bad value for --stall-after: -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome r = Run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("quorvel-refserver: ") + c.message +
                         "\n(see quorvel-refserver --help)\n");
  }
}

TEST_F(RefserverTool, VersionIsTheByteAClientReads) {
  const struct {
    const char* version;
    // The byte as a signed value: 255 and -1 are both 0xFF on the wire, so a client reads -1 for
    // either.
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
    // Start() overwrites m_Pid, so each server is stopped before the next case starts one.
    Stop();
  }
}

// Windows authentication, however it is configured, and credentials hold every client to
// them; anonymous access beside credentials only when allowed.
TEST_F(RefserverTool, AuthenticationIsRequiredWheneverConfigured) {
  // One file serves as the NTLM user file and as the keytab. No case logs in with it, so its
  // content need not be a real keytab: naming it is what turns the requirement on.
  const std::string file = m_Dir + "/configured";
  std::ofstream(file) << "QDOM:bob:pw\n";
  ArchiveX request;
  request.AddInt32(7);
  request.Update();
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* constr;
    // The failure of Connect or else of the Call; none: served.
    std::optional<ErrorCode> code;
    // Compared only when a ClientError is thrown; the cases that are served leave it empty.
    const char* message;
  } cases[] = {
      {"NTLM users in the environment",
       {},
       {"NTLM_USER_FILE=" + file},
       "[;];AUTHENTICATION=None",
       ErrorCode::ServerError,
       "Not authenticated"},
      {"a keytab in the environment",
       {},
       {"KRB5_KTNAME=" + file},
       "[;];AUTHENTICATION=None",
       ErrorCode::ServerError,
       "Not authenticated"},
      {"a keytab named",
       {"--keytab", file},
       {},
       "[;];AUTHENTICATION=None",
       ErrorCode::ServerError,
       "Not authenticated"},
      {"turned off",
       {"--no-require-auth"},
       {"NTLM_USER_FILE=" + file},
       "[;];AUTHENTICATION=None",
       std::nullopt,
       ""},
      {"nothing configured", {}, {}, "[;];AUTHENTICATION=None", std::nullopt, ""},
      {"anonymous beside credentials",
       {"--credentials", "[;];AUTHENTICATION=External;KEY=k"},
       {},
       "Anonymous",
       ErrorCode::AuthenticationFailed,
       "Anonymous access refused"},
      {"anonymous allowed beside credentials",
       {"--credentials", "[;];AUTHENTICATION=External;KEY=k", "--allow-anonymous"},
       {},
       "Anonymous",
       std::nullopt,
       ""},
      {"the credentials",
       {"--credentials", "[;];AUTHENTICATION=External;KEY=k"},
       {},
       "[;];AUTHENTICATION=External;KEY=k",
       std::nullopt,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--port", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const uint16_t port = Start(args, c.env);
    ASSERT_NE(port, 0);
    Client client("QuorvelCSC");
    try {
      client.Connect("127.0.0.1", port, c.constr);
      EXPECT_TRUE(client.Call(request, 42).has_value());
      // Reached only when neither Connect() nor Call() threw, so a case that names an error code
      // fails here.
      EXPECT_FALSE(c.code.has_value()) << "served";
    } catch (const ClientError& e) {
      // Comparing optionals also covers the cases that should be served: there c.code is empty,
      // and any error thrown is reported as a mismatch.
      EXPECT_EQ(std::optional<ErrorCode>(e.Code()), c.code) << e.what();
      EXPECT_EQ(QuorvelCSC::Utf16ToUtf8(e.Message()), c.message);
    }
    client.Close();
    Stop();
  }
}

// Each misbehaviour as the application's client meets it, call by call, over a new session.
TEST_F(RefserverTool, MisbehavesOnRequest) {
  struct Step {
    std::chrono::milliseconds deadline;  // the Call's deadline; 0: none
    std::optional<ErrorCode> code;       // none: the call is answered
  };
  // The calls of a case share one session, so the server's count runs on from one to the next. The
  // numbers of --cut-reply and --error-reply start at 1, while --stall-after 0 leaves even the
  // first request unanswered. With --delay 400, a call without a deadline is answered, and one
  // with 100 ms ends in DeadlineExceeded.
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* constr;
    std::vector<Step> calls;
  } cases[] = {
      {"delay: slow answers, and a deadline shorter than the delay",
       {"--delay", "400"},
       "[;];AUTHENTICATION=None",
       {{0ms, std::nullopt}, {100ms, ErrorCode::DeadlineExceeded}}},
      // Counting application requests only: the anonymous handshake's two frames do not count.
      {"stall after one: TIMEOUT ends the second call",
       {"--stall-after", "1"},
       "[;];ANONYMOUS=True;TIMEOUT=1",
       {{0ms, std::nullopt}, {0ms, ErrorCode::Timeout}}},
      {"stall before the first: the deadline ends it",
       {"--stall-after", "0"},
       "[;];AUTHENTICATION=None",
       {{200ms, ErrorCode::DeadlineExceeded}}},
      {"the second reply cut short",
       {"--cut-reply", "2"},
       "Anonymous",
       {{0ms, std::nullopt}, {0ms, ErrorCode::ConnectionLost}}},
      {"closed after the first reply",
       {"--close-after", "1"},
       "Anonymous",
       {{0ms, std::nullopt}, {0ms, ErrorCode::ConnectionLost}}},
      {"the second answered with an error frame, the third served",
       {"--error-reply", "2"},
       "Anonymous",
       {{0ms, std::nullopt}, {0ms, ErrorCode::ServerError}, {0ms, std::nullopt}}},
  };
  ArchiveX request;
  request.AddInt32(7);
  request.Update();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--port", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const uint16_t port = Start(args);
    ASSERT_NE(port, 0);
    Client client("QuorvelCSC");
    client.Connect("127.0.0.1", port, c.constr);
    for (size_t i = 0; i < c.calls.size(); ++i) {
      SCOPED_TRACE("call " + std::to_string(i + 1));
      const Step& step = c.calls[i];
      // Set before every call, 0 included, so that a deadline from the previous step does not
      // carry over.
      client.SetCallDeadline(step.deadline);
      const auto start = std::chrono::steady_clock::now();
      try {
        std::optional<ArchiveX> reply = client.Call(request, 42);
        ASSERT_TRUE(reply.has_value());
        EXPECT_FALSE(step.code.has_value()) << "answered";
        EXPECT_EQ(reply->GetInt32(), 7);
        // Every case must have at least one argument, since the first one is read here. The 400 ms
        // below must be kept equal to the value that the delay case passes.
        if (c.args[0] == "--delay") {
          EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms) << "answered without delay";
        }
      } catch (const ClientError& e) {
        EXPECT_EQ(std::optional<ErrorCode>(e.Code()), step.code) << e.what();
        // An error frame leaves the session usable: the same case goes on to a third call, which
        // must be answered.
        if (e.Code() == ErrorCode::ServerError) {
          EXPECT_EQ(e.Message(), u"Requested failure");
        }
      }
    }
    client.Close();
    Stop();
  }
}

// A connection to [::1]:port over a raw socket; -1 when the system has no IPv6 loopback.
int ConnectIpv6Loopback(uint16_t port) {
  // SOCK_CLOEXEC keeps the descriptor out of any server that is spawned while it is open.
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  sa.sin6_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    // A refused connection ends here too, so -1 from a system that does have ::1 means that
    // nothing listens there on this port.
    return -1;
  }
  return fd;
}

// Probes by binding ::1 without a server. The zeroed address leaves the port at 0, so the system
// chooses one and a port in use cannot spoil the answer.
bool Ipv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return bound;
}

// One application frame out and its echo back over a raw connection.
bool Echoes(int fd) {
  const quorvel_test::Bytes frame = quorvel_test::FrameBytes(42, {1, 2, 3});
  if (net::Send(fd, frame.data(), frame.size()) != static_cast<long>(frame.size())) return false;
  quorvel_test::Bytes echo(frame.size());
  // TCP may deliver the echo in pieces, so reading goes on until as many bytes have come as were
  // sent. Each wait is limited to 10 s, and a timeout, an error or an early close gives false.
  for (size_t got = 0; got < echo.size();) {
    if (net::WaitReadable(fd, 10000) <= 0) return false;
    const long n = net::Recv(fd, echo.data() + got, echo.size() - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  // Header and payload must both come back unchanged, the frame type included.
  return echo == frame;
}

TEST_F(RefserverTool, ListensOnIpv6AndIpv4) {
  if (!Ipv6Loopback()) GTEST_SKIP() << "this system has no IPv6 loopback";
  // Both families on one port.
  uint16_t port = Start({"--port", "0", "--listen", "localhost", "--verbose"});
  ASSERT_NE(port, 0);
  const std::string p = std::to_string(port);
  // Start() returned only after it had seen the complete line, so the file can be compared at
  // once. Both addresses must show the same port, although port 0 was asked for.
  EXPECT_EQ(Slurp(Out()), "listening on 127.0.0.1:" + p + ", [::1]:" + p + "\n");
  const int v6 = ConnectIpv6Loopback(port);
  ASSERT_GE(v6, 0) << "::1 is not served";
  EXPECT_TRUE(Echoes(v6));
  const int v4 = net::TcpSocket();
  ASSERT_TRUE(net::ConnectLoopback(v4, port));
  EXPECT_TRUE(Echoes(v4));
  net::Close(v4);
  ::close(v6);
  // The verbose log writes an IPv6 client's address in brackets.
  EXPECT_TRUE(WaitForError("quorvel-refserver: [::1]:"));
  Stop();

  // IPv6 alone: IPv4 is not served.
  port = Start({"--port", "0", "--listen", "[::1]"});
  ASSERT_NE(port, 0);
  EXPECT_EQ(Slurp(Out()), "listening on [::1]:" + std::to_string(port) + "\n");
  const int only = ConnectIpv6Loopback(port);
  ASSERT_GE(only, 0);
  EXPECT_TRUE(Echoes(only));
  ::close(only);
  const int refused = net::TcpSocket();
  // This socket is IPv4, so a connection made here would mean that the [::1] listener takes IPv4
  // clients as well.
  EXPECT_FALSE(net::ConnectLoopback(refused, port));
  net::Close(refused);
  Stop();

  // Only loopback addresses: the server trusts whoever reaches it.
  const Outcome r = Run("--port 0 --listen 192.0.2.1 --run true");
  // The address is well formed, so the refusal counts as a failed start with status 1 and not as a
  // usage error with status 2.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "quorvel-refserver: cannot listen on 192.0.2.1: not a loopback address (127.0.0.1 to "
            "127.255.255.254, or ::1)\n");
}

}  // namespace
