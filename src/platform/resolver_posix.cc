// POSIX name lookups over c-ares (see resolver.h).
#include "platform/resolver.h"

#include <ares.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/sockaddr_codec.h"

namespace QuorvelCSC::platform {

struct NameLookup::State {
  ares_channel channel = nullptr;
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<SockAddr> addresses;
};

namespace {

// The library's process-wide set-up, once; on Linux it does next to nothing, and it is never
// undone, since other threads may be looking names up while the process ends.
bool LibraryReady() {
  static const bool ready = ::ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
  return ready;
}

// How long a query waits for a server, and how often it is sent, as the system's resolver reads
// them: resolv.conf's "options timeout:N attempts:N", then the same in RES_OPTIONS, with the
// system's defaults (5 s, 2) and caps (30 s, 5). This c-ares reads neither and would wait up
// to 75 s for a resolver that never answers where the system gives up after 15.
struct QueryTimes {
  int timeoutSeconds = 5;
  int attempts = 2;
};

void ReadOptions(std::string_view line, QueryTimes& times) {
  const auto value = [](std::string_view word, std::string_view key, int cap, int& out) {
    if (word.substr(0, key.size()) != key) return;
    const int n = std::atoi(std::string(word.substr(key.size())).c_str());
    if (n >= 1) out = std::min(n, cap);
  };
  size_t pos = 0;
  while (pos < line.size()) {
    const size_t start = line.find_first_not_of(" \t", pos);
    if (start == std::string_view::npos) break;
    const size_t end = std::min(line.find_first_of(" \t", start), line.size());
    const std::string_view word = line.substr(start, end - start);
    value(word, "timeout:", 30, times.timeoutSeconds);
    value(word, "attempts:", 5, times.attempts);
    pos = end;
  }
}

QueryTimes SystemQueryTimes() {
  QueryTimes times;
  std::ifstream conf("/etc/resolv.conf");
  for (std::string line; std::getline(conf, line);) {
    if (line.rfind("options", 0) == 0 && line.size() > 7 && (line[7] == ' ' || line[7] == '\t')) {
      ReadOptions(std::string_view(line).substr(7), times);
    }
  }
  if (const char* env = std::getenv("RES_OPTIONS")) ReadOptions(env, times);
  return times;
}

// True when `name` is a host name the resolver library may be handed: labels of letters,
// digits, '-' and '_' (and UTF-8 bytes, which DNS carries as they are) between single dots, at
// most 253 characters with an optional final dot. Anything else names no host, and the
// resolver library's own parsers of addresses and names never see it.
bool PlainHostName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c >= 0x80;
    if (!ok || ++label > 63) return false;
  }
  return true;
}

using sockaddr_codec::FromSockaddr;

void OnResult(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto& state = *static_cast<NameLookup::State*>(arg);
  state.done = true;
  state.status = status;
  if (result == nullptr) return;
  for (const ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
    if (const auto a = FromSockaddr(n->ai_addr, n->ai_addrlen)) state.addresses.push_back(*a);
  }
  ::ares_freeaddrinfo(result);
  if (state.status == ARES_SUCCESS && state.addresses.empty()) state.status = ARES_ENODATA;
}

// The Winsock code of a c-ares status, and the getaddrinfo code whose text describes it.
struct Codes {
  int wsa;
  int eai;
};
Codes CodesOf(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENONAME:
    case ARES_EBADNAME:
      return {WSAHOST_NOT_FOUND, EAI_NONAME};
    case ARES_ENODATA:
#ifdef EAI_NODATA
      return {WSANO_DATA, EAI_NODATA};
#else
      return {WSANO_DATA, EAI_NONAME};
#endif
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_EOF:
      return {WSATRY_AGAIN, EAI_AGAIN};
    case ARES_ENOMEM:
      return {WSAENOBUFS, EAI_MEMORY};
    default:
      return {WSANO_RECOVERY, EAI_FAIL};
  }
}

}  // namespace

std::optional<SockAddr> NumericAddress(const char* host) {
  if (host == nullptr) return std::nullopt;
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
  const std::optional<SockAddr> out = FromSockaddr(res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  return out;
}

NameLookup::NameLookup(const char* name) : m_State(std::make_shared<State>()) {
  State& state = *m_State;
  // The empty name would be this machine's own addresses to some resolvers; to the library it
  // is no name at all, on every platform.
  if (name == nullptr || !PlainHostName(name)) {
    state.done = true;
    state.status = ARES_ENOTFOUND;
    return;
  }
  const QueryTimes times = SystemQueryTimes();
  ares_options options{};
  options.timeout = times.timeoutSeconds * 1000;
  options.tries = times.attempts;
  if (!LibraryReady() || ::ares_init_options(&state.channel, &options,
                                             ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) != ARES_SUCCESS) {
    state.channel = nullptr;
    state.done = true;
    state.status = ARES_ENOMEM;
    return;
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // Answers from the hosts file come back at once, inside this call.
  ::ares_getaddrinfo(state.channel, name, nullptr, &hints, OnResult, &state);
}

NameLookup::~NameLookup() {
  // Ends the queries still under way (their callback sees ARES_EDESTRUCTION) and closes the
  // channel's sockets.
  if (m_State->channel != nullptr) ::ares_destroy(m_State->channel);
}

bool NameLookup::Wait(uint32_t ms) {
  State& state = *m_State;
  if (state.done) return true;
  ares_socket_t socks[ARES_GETSOCK_MAXNUM];
  const int bits = ::ares_getsock(state.channel, socks, ARES_GETSOCK_MAXNUM);
  pollfd fds[ARES_GETSOCK_MAXNUM];
  nfds_t n = 0;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    const bool r = ARES_GETSOCK_READABLE(bits, i) != 0;
    const bool w = ARES_GETSOCK_WRITABLE(bits, i) != 0;
    if (!r && !w) continue;
    fds[n++] = pollfd{socks[i], static_cast<short>((r ? POLLIN : 0) | (w ? POLLOUT : 0)), 0};
  }
  // The channel's next time-out (a retry, or giving up on a server), within the caller's step.
  timeval longest{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  timeval next{};
  const timeval* t = ::ares_timeout(state.channel, &longest, &next);
  const int waitMs = static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
  const int r = ::poll(fds, n, waitMs);
  if (r < 0) return false;  // interrupted: the caller waits again
  bool any = false;
  for (nfds_t i = 0; i < n && r > 0; ++i) {
    if (fds[i].revents == 0) continue;
    any = true;
    const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    const bool writable = (fds[i].revents & POLLOUT) != 0;
    ::ares_process_fd(state.channel, readable ? fds[i].fd : ARES_SOCKET_BAD,
                      writable ? fds[i].fd : ARES_SOCKET_BAD);
  }
  if (!any) ::ares_process_fd(state.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
  return state.done;
}

bool NameLookup::Done() const noexcept { return m_State->done; }

const std::vector<SockAddr>& NameLookup::Addresses() const noexcept { return m_State->addresses; }

void NameLookup::RecordFailure() const {
  const Codes codes = CodesOf(m_State->status);
  SetLookupError(codes.wsa, codes.eai);
}

}  // namespace QuorvelCSC::platform
