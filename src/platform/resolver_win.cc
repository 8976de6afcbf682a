// Windows name lookups: GetAddrInfoW on a helper thread (see resolver.h).
//
// GetAddrInfoExW has an overlapped form that GetAddrInfoExCancel ends, but only from Windows 8
// on, and the library still serves Windows 7. A helper thread works on every version and under
// Wine alike: the caller waits for its event in steps and may give up on it at any time; the
// helper then finishes the lookup on its own and drops the last reference to what they share.
#include "platform/resolver.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "platform/sockaddr_codec.h"

namespace QuorvelCSC::platform {

struct NameLookup::State {
  HANDLE event = nullptr;
  std::atomic<bool> done{false};
  // Written by the helper before `done`, read by the owner after it.
  int rc = 0;
  std::vector<SockAddr> addresses;

  ~State() {
    if (event != nullptr) ::CloseHandle(event);
  }
};

namespace {

// Winsock must be started before a lookup; the facility starts it once for itself.
void EnsureStarted() {
  static const bool started = [] {
    ::WSADATA data;
    return ::WSAStartup(0x0202, &data) == 0;
  }();
  (void)started;
}

// The UTF-8 name as UTF-16, for the wide lookup; false when the bytes are not UTF-8.
bool Widen(const char* name, std::wstring& out) {
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
  if (n <= 0) return false;
  out.assign(static_cast<size_t>(n), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, out.data(), n) != n) {
    return false;
  }
  out.resize(static_cast<size_t>(n) - 1);  // the terminator
  return true;
}

using sockaddr_codec::FromSockaddr;

// GetAddrInfoW for TCP with `flags`; its Winsock code (WSAHOST_NOT_FOUND, WSATRY_AGAIN,
// WSANO_RECOVERY, WSANO_DATA), with the addresses in the system's order.
int Lookup(const std::wstring& name, int flags, std::vector<SockAddr>& out) {
  EnsureStarted();
  ADDRINFOW hints{};
  hints.ai_flags = flags;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* res = nullptr;
  const int rc = ::GetAddrInfoW(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) return rc;
  for (const ADDRINFOW* p = res; p != nullptr; p = p->ai_next) {
    if (const auto a = FromSockaddr(p->ai_addr, p->ai_addrlen)) out.push_back(*a);
  }
  ::FreeAddrInfoW(res);
  return out.empty() ? WSANO_DATA : 0;
}

}  // namespace

std::optional<SockAddr> NumericAddress(const char* host) {
  std::wstring wide;
  if (host == nullptr || *host == '\0' || !Widen(host, wide)) return std::nullopt;
  std::vector<SockAddr> found;
  if (Lookup(wide, AI_NUMERICHOST, found) != 0) return std::nullopt;
  return found.front();
}

NameLookup::NameLookup(const char* name) : m_State(std::make_shared<State>()) {
  State& state = *m_State;
  std::wstring wide;
  // Winsock resolves the empty name to this machine's own addresses; the library treats it as
  // no name at all, as it does on every other platform.
  if (name == nullptr || *name == '\0' || !Widen(name, wide)) {
    state.rc = WSAHOST_NOT_FOUND;
    state.done = true;
    return;
  }
  state.event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (state.event == nullptr) {
    state.rc = WSANO_RECOVERY;
    state.done = true;
    return;
  }
  try {
    std::thread([shared = m_State, wide = std::move(wide)] {
      shared->rc = Lookup(wide, 0, shared->addresses);
      shared->done.store(true, std::memory_order_release);
      ::SetEvent(shared->event);
    }).detach();
  } catch (const std::system_error&) {
    state.rc = WSAENOBUFS;
    state.done = true;
  }
}

// The helper holds its own reference: a lookup still under way goes on without us.
NameLookup::~NameLookup() = default;

bool NameLookup::Wait(uint32_t ms) {
  if (Done()) return true;
  ::WaitForSingleObject(m_State->event, ms);
  return Done();
}

bool NameLookup::Done() const noexcept { return m_State->done.load(std::memory_order_acquire); }

const std::vector<SockAddr>& NameLookup::Addresses() const noexcept { return m_State->addresses; }

void NameLookup::RecordFailure() const { SetLookupError(m_State->rc, 0); }

}  // namespace QuorvelCSC::platform
