/*
 * Sets up and tears down a private Kerberos realm by writing configuration files, running the MIT
 * command-line tools and watching over one krb5kdc child. Start() makes the directory and points
 * the environment into it before any tool runs, because the tools and the KDC inherit their
 * configuration that way. StartKdc() then creates the database through Run() and waits until the
 * KDC takes connections; the text it returns becomes the stored error, empty for success. Tool
 * output collects in one log inside the directory, which the failure texts quote. Stop() comes
 * last, since it removes the directory that the other methods use.
 */
#include "kerberos_realm.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvel_ref {
namespace {

constexpr const char* kInstallHint =
    "install the MIT Kerberos KDC and tools: apt-get install krb5-kdc krb5-admin-server "
    "krb5-user (or run tools/install-deps.sh)";
// Protects the keys in the database. The -s of kdb5_util stashes the master key in a file, so
// krb5kdc starts without asking for it.
constexpr const char* kMasterPassword = "throwaway-master-key";

// Replaces the whole content, so a second attempt's configuration keeps nothing of the first one's
// port.
bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// The first match wins, with PATH ahead of the sbin directories, where the KDC and admin tools are
// often installed but which an ordinary user's PATH may lack. Empty when nothing executable is
// found.
std::string FindProgram(const std::string& name) {
  std::string dirs = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin:/usr/local/sbin";
  std::stringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    // An unset PATH gives ":/usr/sbin:...", whose first item is empty; it is skipped rather than
    // searched as the root directory.
    if (dir.empty()) continue;
    const std::string path = dir + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// A port free on 127.0.0.1 for both TCP and UDP at the moment of asking.
uint16_t FreePort() {
  for (int tries = 0; tries < 20; ++tries) {
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // The bind asks for port 0, so the system chooses one, and getsockname writes it back into
    // `sa`. The UDP bind below then asks for that same number.
    if (::bind(tcp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(tcp, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ::close(tcp);
      continue;
    }
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool udpFree = ::bind(udp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(udp);
    ::close(tcp);
    if (udpFree) return ntohs(sa.sin_port);
  }
  // Zero is no usable port, so the caller can take it as failure.
  return 0;
}

// Only connects and closes again, without sending a request. It shows that something listens on
// the port, which is enough to end the wait in StartKdc().
bool Accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// The nftw callback. remove() deletes files and empty directories alike, and a result other than 0
// ends the walk.
int RemoveEntry(const char* path, const struct stat*, int, FTW*) { return ::remove(path); }

// Searches the configuration text for the mechanism's OID and does not load the plug-in. A file
// that cannot be opened simply yields no lines.
bool NtlmMechRegistered() {
  // GSS-API loads the mechanism plug-ins named in /etc/gss/mech and /etc/gss/mech.d/*.conf, or
  // in the one file GSS_MECH_CONFIG names.
  constexpr const char* kNtlmOid = "1.3.6.1.4.1.311.2.2.10";
  std::vector<std::string> files;
  if (const char* config = std::getenv("GSS_MECH_CONFIG")) {
    files.emplace_back(config);
  } else {
    files.emplace_back("/etc/gss/mech");
    if (DIR* d = ::opendir("/etc/gss/mech.d")) {
      while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > 5 && name.ends_with(".conf")) files.push_back("/etc/gss/mech.d/" + name);
      }
      ::closedir(d);
    }
  }
  for (const std::string& f : files) {
    std::ifstream in(f);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] != '#' && line.find(kNtlmOid) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace

// No destructor ends the KDC or removes the directory, so the caller has to call Stop().
Krb5Realm& Krb5Realm::Get() {
  static Krb5Realm* realm = new Krb5Realm;  // lives until the process ends
  return *realm;
}

std::string Krb5Realm::Log() const {
  std::ifstream in(m_Dir + "/tools.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits for the program to end, so steps that build on each other can be run one after another.
int Krb5Realm::Run(const std::vector<std::string>& argv, const std::string& input) {
  const std::string program = FindProgram(argv[0]);
  if (program.empty()) return -1;
  int pipeFds[2];
  // Close-on-exec keeps the write end out of the child. If the child held a copy, it would not see
  // the end of its input after this process closes its own.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[0], STDIN_FILENO);
  const std::string log = m_Dir + "/tools.log";
  // Appending keeps the output of earlier runs, and Kinit() relies on the log only growing.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must follow the open above, so that standard error joins the log and not this process's own
  // output.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[0]);
  if (rc == 0 && !input.empty()) {
    // Small enough for the pipe's buffer; the child reads it at its leisure.
    const ssize_t ignored = ::write(pipeFds[1], input.data(), input.size());
    (void)ignored;
  }
  ::close(pipeFds[1]);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal counts as 128; callers that look at the result only compare it
  // with 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

void Krb5Realm::Start() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quorvel-krb5-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer ending in NUL.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const char* made = ::mkdtemp(buffer.data());
  if (made == nullptr) {
    // Both errors are set, because the NTLM user file would have lived in this directory too.
    // m_Dir stays empty, which leaves Stop() nothing to remove.
    m_KdcError = m_NtlmError =
        std::string("cannot create a temp directory: ") + std::strerror(errno);
    return;
  }
  m_Dir = made;

  // Everything GSS-API and the Kerberos library read comes from here from now on: no test ever
  // sees the machine's own realm, ticket cache or keytabs.
  const std::string ntlmUsers = m_Dir + "/ntlm_users";
  WriteFile(ntlmUsers, std::string(kNtlmDomain) + ":" + kNtlmUser + ":" + kNtlmPassword + "\n" +
                           kNtlmDomain + ":" + kNtlmOtherUser + ":" + kNtlmOtherPassword + "\n" +
                           kRealm + ":" + kUser + ":" + kNtlmOnlyPassword + "\n");
  ::setenv("NTLM_USER_FILE", ntlmUsers.c_str(), 1);
  ::setenv("KRB5_CONFIG", (m_Dir + "/krb5.conf").c_str(), 1);
  ::setenv("KRB5_KDC_PROFILE", (m_Dir + "/kdc.conf").c_str(), 1);
  ::setenv("KRB5CCNAME", ("FILE:" + m_Dir + "/ccache").c_str(), 1);
  ::setenv("KRB5_KTNAME", ("FILE:" + Keytab()).c_str(), 1);
  ::setenv("KRB5_CLIENT_KTNAME", ("FILE:" + m_Dir + "/client.keytab").c_str(), 1);
  ::setenv("KRB5RCACHETYPE", "none", 1);
  // A missing plug-in does not stop the start: Kerberos can work without it, and the two errors
  // are kept apart.
  if (!NtlmMechRegistered()) {
    m_NtlmError =
        "the NTLMSSP mechanism is not registered with GSS-API: apt-get install gss-ntlmssp (or "
        "run tools/install-deps.sh)";
  }
  m_KdcError = StartKdc();
}

std::string Krb5Realm::StartKdc() {
  // Looked up before anything is created, so a missing package is reported with the install hint
  // and not as a failed realm. kinit is needed only later, by Kinit().
  for (const char* tool : {"krb5kdc", "kdb5_util", "kadmin.local", "kinit"}) {
    if (FindProgram(tool).empty()) return std::string(tool) + " is missing: " + kInstallHint;
  }
  // The port is free only at the moment FreePort() asks, and another program may take it before
  // the KDC does. Each attempt therefore picks a new port and rewrites both files.
  for (int attempt = 0; attempt < 3; ++attempt) {
    m_Port = FreePort();
    if (m_Port == 0) return "no free loopback port for the KDC";
    const std::string port = "127.0.0.1:" + std::to_string(m_Port);
    // A udp_preference_limit of 1 makes clients try TCP first for practically every message, the
    // transport that Accepts() checks.
    WriteFile(m_Dir + "/krb5.conf", std::string("[libdefaults]\n  default_realm = ") + kRealm +
                                        "\n  dns_lookup_kdc = false\n  dns_lookup_realm = false\n"
                                        "  dns_canonicalize_hostname = false\n  rdns = false\n"
                                        "  udp_preference_limit = 1\n[realms]\n  " +
                                        kRealm + " = {\n    kdc = " + port + "\n  }\n");
    WriteFile(m_Dir + "/kdc.conf",
              "[kdcdefaults]\n  kdc_listen = " + port + "\n  kdc_tcp_listen = " + port +
                  "\n[realms]\n  " + kRealm + " = {\n    database_name = " + m_Dir +
                  "/principal\n    key_stash_file = " + m_Dir + "/stash\n    acl_file = " + m_Dir +
                  "/kadm5.acl\n  }\n" + "[logging]\n  kdc = FILE:" + m_Dir + "/kdc.log\n");
    // The database does not depend on the port, and kdb5_util refuses to create one that exists,
    // so later attempts reuse it.
    if (attempt == 0) {
      // The order matters: the database, then the principals, then the export of the service key.
      // The first failure skips the rest. The quotes keep the blanks at the ends of the password,
      // which kadmin would otherwise drop as separators.
      if (Run({"kdb5_util", "create", "-s", "-r", kRealm, "-P", kMasterPassword}) != 0 ||
          Run({"kadmin.local", "-r", kRealm, "-q",
               std::string("addprinc -pw \"") + kPassword + "\" " + kUser}) != 0 ||
          Run({"kadmin.local", "-r", kRealm, "-q", std::string("addprinc -randkey ") + kService}) !=
              0 ||
          Run({"kadmin.local", "-r", kRealm, "-q", "ktadd -k " + Keytab() + " " + kService}) != 0) {
        return "creating the realm failed:\n" + Log();
      }
    }
    const std::string program = FindProgram("krb5kdc");
    // -n keeps krb5kdc in the foreground, so the forked pid is the KDC itself and waitpid and kill
    // reach it.
    std::vector<std::string> argv = {program, "-n", "-r", kRealm};
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Forked rather than spawned, so the child can ask to be ended with this process: a test
    // binary that crashes or is killed leaves no KDC behind. Nothing between fork and exec
    // allocates, and no other thread runs yet.
    const std::string log = m_Dir + "/tools.log";
    const pid_t parent = ::getpid();
    m_Kdc = ::fork();
    if (m_Kdc == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // If the parent ended before the prctl call, no death signal would come; a changed parent
      // pid reveals that case.
      if (::getppid() != parent) ::_exit(1);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
      }
      ::execve(program.c_str(), args.data(), environ);
      ::_exit(127);
    }
    if (m_Kdc < 0) return "cannot run krb5kdc: " + std::string(std::strerror(errno));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // Asked before the port is tried, so a KDC that has already exited is not taken for running
      // because another program answers there.
      if (::waitpid(m_Kdc, &status, WNOHANG) == m_Kdc) {
        m_Kdc = -1;  // gone: most likely the port was taken meanwhile; try another
        break;
      }
      if (Accepts(m_Port)) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Still positive only when the ten seconds ran out. The process is killed and reaped before
    // the next attempt opens the same database.
    if (m_Kdc > 0) {
      ::kill(m_Kdc, SIGKILL);
      ::waitpid(m_Kdc, nullptr, 0);
      m_Kdc = -1;
    }
  }
  return "krb5kdc did not start:\n" + Log();
}

void Krb5Realm::Stop() {
  // The test also guards kill(), for which a pid of -1 means every process it may signal.
  if (m_Kdc > 0) {
    ::kill(m_Kdc, SIGTERM);
    while (::waitpid(m_Kdc, nullptr, 0) < 0 && errno == EINTR) {
    }
    m_Kdc = -1;
  }
  // FTW_DEPTH visits a directory after its contents, as remove() needs it empty. FTW_PHYS removes
  // symbolic links without following them.
  if (!m_Dir.empty()) ::nftw(m_Dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  m_Dir.clear();
}

std::string Krb5Realm::Kinit(const std::string& user, const std::string& password) {
  // The log holds all earlier output, so its length before the run marks where this kinit's own
  // text begins.
  const size_t before = Log().size();
  if (Run({"kinit", user}, password + "\n") == 0) return {};
  return "kinit failed: " + Log().substr(before);
}

// The result is ignored, so a cache that does not exist is no error.
void Krb5Realm::Kdestroy() { Run({"kdestroy"}); }

}  // namespace quorvel_ref

// The NTLMSSP plug-in never frees what it allocates while acquiring credentials and accepting:
// OpenSSL's legacy provider, which it loads for every NT hash, and a little of its own. Stacks
// through OpenSSL end there (it has no frame pointers), so OpenSSL is named as well. Neither is
// ours; a handle this library failed to release would still show, allocated by GSS-API's
// mechanism glue.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:gssntlmssp.so\nleak:libcrypto.so\nleak:legacy.so\n";
}
