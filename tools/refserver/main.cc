// quorvel-refserver: the reference server as a program, for applications' own test suites and
// for trying the library by hand. It listens on loopback only (IPv4, IPv6 or both).
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/text.h"
#include "ref_server.h"

namespace {

// The defaults named here are mostly not set by main(), which leaves a field of RefServerOptions
// alone unless its option is given; a changed default has to be changed here as well.
constexpr const char* kUsage =
    R"(usage: quorvel-refserver --port N [options] [--run COMMAND [ARGS...]]

Serves the server side of the Quorvel protocol on 127.0.0.1:N (N = 0: a free port), or on the
loopback addresses --listen names. Where it listens is printed on start, as "listening on
127.0.0.1:N" (with several addresses: "listening on 127.0.0.1:N, [::1]:N"), on standard output,
or with --run on standard error, so that it never mixes into the command's output. Without --run
it serves until SIGINT or SIGTERM.

  --port N                 the port to listen on (required; 0 lets the system choose one that
                           is free on every address)
  --listen ADDRESS         a loopback address to listen on, instead of 127.0.0.1: an IPv4 one
                           (127.0.0.1) or ::1 (also as [::1]); "localhost" is both 127.0.0.1
                           and ::1 (::1 only where the system has IPv6). Repeat it to listen on
                           several, all on the one port
  --version V              the protocol version of the information reply (default 5): one
                           byte, 0 to 255; a client reads 128 to 255 as negative, which -128
                           to -1 also give
  --name NAME              the server name of the information reply (default QuorvelRef)
  --empty-information      answer the information request with an empty reply
  --verdict accept|empty|error
                           the answer to external and anonymous authentication (default accept:
                           a reply archive of "Authenticated" and "Anonymous" or "External")
  --verdict-error TEXT     the error text of --verdict error (default "Access denied")
  --credentials TEXT       accept external authentication only with exactly this connection
                           string (a client in AUTHENTICATION=External mode sends its whole
                           connection string), and refuse anonymous authentication with the
                           error "Anonymous access refused"
  --allow-anonymous        with --credentials, accept anonymous authentication too
  --keytab FILE            the Kerberos service keytab (default: KRB5_KTNAME)
  --max-payload BYTES      the largest frame payload read (default 1048576)
  --max-connections N      connections served at once (default 256)
  --frame-timeout MS       time for the rest of a frame once begun, and for a write (default 30000)
  --verbose                one line on standard error for every connection as it opens and
                           ends (with why), and for every request frame: the peer, the frame's
                           type and length, and what the server made of it
  --idle-timeout SECONDS   end a connection that sends nothing for this long between frames
                           (default 300; 0: never)
  --require-auth, --no-require-auth
                           answer only authentication, information and reset until the
                           connection has authenticated, and again after a refused
                           authentication or a reset; other frames get the error frame
                           "Not authenticated" (default: on whenever authentication is
                           configured: --verdict, --verdict-error, --credentials,
                           --allow-anonymous or --keytab given, or KRB5_KTNAME or
                           NTLM_USER_FILE set)
  --run COMMAND [ARGS...]  start, run COMMAND with QUORVEL_REFSERVER_PORT set to the port, stop
                           when it ends, and exit with its status
  --help                   this text

Misbehaviour on request, for tests of a client's deadline, time-out, cancel and error paths.
N counts each connection's application requests from 1 (frames of every type but the
protocol's own: 0, 1, 2, 5 and 7), so it does not depend on how the client authenticates; a
pooled connection keeps counting from one session to the next:
  --delay MS               write every reply, the handshake's too, MS milliseconds late
  --stall-after N          answer N application requests, then read on but answer no more
                           (0: not even the first): the client's wait runs into its TIMEOUT
                           or deadline, or a Cancel
  --cut-reply N            send half of the Nth reply, then close the connection: the client
                           loses the connection in the middle of a frame
  --close-after N          close the connection right after the Nth reply: the client's next
                           request finds the connection lost
  --error-reply N          answer the Nth request with the error frame "Requested failure":
                           a server error, after which the connection serves on

How to start each authentication mode of a client:
  AUTHENTICATION=None      any server: the client sends only the information request
  Anonymous                --verdict accept|empty|error (connection string "Anonymous", or
                           ANONYMOUS=True)
  AUTHENTICATION=External  --verdict ... and, to check the credentials, --credentials TEXT
  Windows (token exchange) --keytab FILE with the key of QuorvelServer2003/Quorvel<host> for
                           Kerberos (default: KRB5_KTNAME), and NTLM_USER_FILE naming a file of
                           DOMAIN:user:password lines for NTLM

Requests of any other frame type are echoed back; type 11 is answered with an error frame
carrying the request's first string item.

Exit status: 0 when stopped by SIGINT or SIGTERM; with --run, the command's status (127 when
it cannot be run); 1 when the server cannot start (the reason on standard error); 2 for a
usage error.
)";

// Does not return, so callers need no path after it, and text built in the call's argument stays
// valid while it is printed.
[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr, "quorvel-refserver: %s\n(see quorvel-refserver --help)\n", why);
  std::exit(2);
}

// The type bounds the value as well as `lo` and `hi`: as uint16_t, "70000" is reported out of
// range and not wrapped to 4464.
template <typename T>
T Number(const char* text, T lo, T hi, const char* what) {
  T value{};
  const std::string_view s(text);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be the number: "80x" parses as 80 but leaves `end` at the x, and is
  // refused. Empty text fails with an error code.
  if (ec != std::errc() || end != s.data() + s.size() || value < lo || value > hi) {
    Usage((std::string("bad value for ") + what + ": " + text).c_str());
  }
  return value;
}

// One line of --verbose, written at once so that the lines of sessions running at the same time
// never mix.
void Report(std::string_view line) {
  std::string text = "quorvel-refserver: ";
  text.append(line);
  text += '\n';
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A line that cannot be written is dropped; losing diagnostics does not stop the server.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Whether the system lets a socket listen on ::1 (it does not where IPv6 is off).
bool HasIpv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// Whether the environment variable is set to something.
bool InEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Runs the command while the server's threads go on serving it, and returns the status for the
// whole program.
int RunChild(char** argv, uint16_t port, const sigset_t& original) {
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("quorvel-refserver: fork");
    return 1;
  }
  // A blocked signal stays blocked across exec, so the mask from before main() changed it is put
  // back first. Otherwise SIGINT and SIGTERM would not end a command that leaves its mask alone.
  if (child == 0) {
    ::sigprocmask(SIG_SETMASK, &original, nullptr);
    ::setenv("QUORVEL_REFSERVER_PORT", std::to_string(port).c_str(), 1);
    ::execvp(argv[0], argv);
    // Reached only when execvp failed. _exit then ends the child without running the exit handlers
    // it shares with the server process.
    std::fprintf(stderr, "quorvel-refserver: cannot run %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // As shells report it: a command ended by SIGTERM, signal 15, gives 143.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

int main(int argc, char** argv) {
  quorvel_ref::RefServerOptions options;
  std::optional<uint16_t> port;
  char** run = nullptr;
  std::optional<bool> requireAuth;
  // An application that configures how clients authenticate expects the server to hold them
  // to it, as a real server does; Windows authentication may be configured through the
  // environment alone.
  bool authConfigured = InEnvironment("KRB5_KTNAME") || InEnvironment("NTLM_USER_FILE");
  std::vector<std::string> addresses;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    const auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage((std::string(arg) + " needs a value").c_str());
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--port") {
      port = Number<uint16_t>(value(), 0, 65535, "--port");
    } else if (arg == "--version") {
      // The client reads the version as one signed byte: a wider value would reach it cut
      // down to its low byte, a different version from the one asked for.
      const int v = Number<int>(value(), -128, 255, "--version (-128 to 255)");
      options.version = static_cast<char16_t>(static_cast<uint8_t>(v));
    } else if (arg == "--verbose") {
      options.report = Report;
    } else if (arg == "--name") {
      options.name = QuorvelCSC::Utf8ToUtf16(value());
    } else if (arg == "--empty-information") {
      options.emptyInformation = true;
    } else if (arg == "--verdict") {
      authConfigured = true;
      const std::string_view v(value());
      if (v == "accept") {
        options.verdict = quorvel_ref::Verdict::Accept;
      } else if (v == "empty") {
        options.verdict = quorvel_ref::Verdict::Empty;
      } else if (v == "error") {
        options.verdict = quorvel_ref::Verdict::Error;
      } else {
        Usage("--verdict takes accept, empty or error");
      }
    } else if (arg == "--verdict-error") {
      authConfigured = true;
      options.verdictError = QuorvelCSC::Utf8ToUtf16(value());
    } else if (arg == "--credentials") {
      authConfigured = true;
      options.credentials = QuorvelCSC::Utf8ToUtf16(value());
    } else if (arg == "--allow-anonymous") {
      authConfigured = true;
      options.allowAnonymous = true;
    } else if (arg == "--listen") {
      const std::string_view address(value());
      if (address == "localhost") {
        addresses.emplace_back("127.0.0.1");
        if (HasIpv6Loopback()) addresses.emplace_back("::1");
      } else {
        addresses.emplace_back(address);
      }
    } else if (arg == "--delay") {
      options.misbehaviour.delay =
          std::chrono::milliseconds(Number<int>(value(), 0, 3600000, "--delay"));
    } else if (arg == "--stall-after") {
      options.misbehaviour.stallAfter = Number<uint32_t>(value(), 0, 1000000000, "--stall-after");
    } else if (arg == "--cut-reply") {
      options.misbehaviour.cutReply = Number<uint32_t>(value(), 1, 1000000000, "--cut-reply");
    } else if (arg == "--close-after") {
      options.misbehaviour.closeAfter = Number<uint32_t>(value(), 1, 1000000000, "--close-after");
    } else if (arg == "--error-reply") {
      options.misbehaviour.errorReply = Number<uint32_t>(value(), 1, 1000000000, "--error-reply");
    } else if (arg == "--keytab") {
      authConfigured = true;
      options.keytab = value();
    } else if (arg == "--max-payload") {
      options.maxPayload = Number<uint32_t>(value(), 0, 0x7FFFFFFF, "--max-payload");
    } else if (arg == "--max-connections") {
      options.maxConnections = Number<size_t>(value(), 1, 100000, "--max-connections");
    } else if (arg == "--frame-timeout") {
      options.frameTimeout =
          std::chrono::milliseconds(Number<int>(value(), 1, 3600000, "--frame-timeout"));
    } else if (arg == "--idle-timeout") {
      options.idleTimeout =
          std::chrono::seconds(Number<int>(value(), 0, 24 * 3600, "--idle-timeout"));
    } else if (arg == "--require-auth" || arg == "--no-require-auth") {
      requireAuth = arg == "--require-auth";
    } else if (arg == "--run") {
      if (i + 1 >= argc) Usage("--run needs a command");
      run = argv + i + 1;
      break;
    } else {
      Usage((std::string("unknown option ") + std::string(arg)).c_str());
    }
  }
  if (!port) Usage("--port is required");
  options.requireAuthentication = requireAuth.value_or(authConfigured);
  options.port = *port;
  if (!addresses.empty()) options.addresses = std::move(addresses);

  // The signals that stop the server are taken by sigwait, so they are blocked before any
  // thread starts and every thread inherits the mask.
  sigset_t stop;
  sigset_t original;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stop, &original);

  std::optional<quorvel_ref::RefServer> server;
  try {
    server.emplace(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorvel-refserver: %s\n", e.what());
    return 1;
  }
  // With --run, standard output is the command's.
  FILE* const own = run != nullptr ? stderr : stdout;
  std::string endpoints;
  for (const std::string& endpoint : server->Endpoints()) {
    endpoints += (endpoints.empty() ? "" : ", ") + endpoint;
  }
  std::fprintf(own, "listening on %s\n", endpoints.c_str());
  std::fflush(own);

  if (run != nullptr) return RunChild(run, server->Port(), original);
  int sig = 0;
  ::sigwait(&stop, &sig);
  return 0;
}
