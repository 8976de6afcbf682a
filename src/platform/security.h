// The security package the Windows authentication exchange is written against: outbound
// credentials of the "Negotiate" package restricted to one named package, and the client's side
// of the context-establishment loop, with SSPI's status codes on every platform so that
// messages read the same everywhere. One implementation per platform stands beside this header
// (security_posix.cc over GSS-API; security_win.cc over SSPI).
//
// What callers may rely on:
//  - Every result is an SSPI-style status: SEC_E_OK, SEC_I_CONTINUE_NEEDED, or a failure code
//    (the SEC_E_* values below, or another 0x8009xxxx code a backend maps its failure to).
//  - On SEC_E_OK and SEC_I_CONTINUE_NEEDED the output token holds what is to be sent to the
//    server, possibly nothing; on a failure it holds nothing, so nothing is ever sent after a
//    failed step.
//  - Explicit credentials are the identity that authenticates, or acquisition fails: a backend
//    never falls back to another identity silently.
//  - A SecurityContext releases every handle, name and buffer it holds when it is destroyed,
//    on every path; a SecurityToken frees its memory when it is destroyed or released.
//  - Nothing is logged. The backend's own text of the last failure is kept for debugging.
//
// Thread safety: distinct SecurityContext objects may be used from different threads at once;
// one object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/secret.h"

namespace QuorvelCSC::platform {

// SSPI's status codes.
inline constexpr uint32_t SEC_E_OK = 0;
inline constexpr uint32_t SEC_I_CONTINUE_NEEDED = 0x00090312;
inline constexpr uint32_t SEC_E_INSUFFICIENT_MEMORY = 0x80090300;
inline constexpr uint32_t SEC_E_INTERNAL_ERROR = 0x80090304;
inline constexpr uint32_t SEC_E_TARGET_UNKNOWN = 0x80090303;
inline constexpr uint32_t SEC_E_SECPKG_NOT_FOUND = 0x80090305;
inline constexpr uint32_t SEC_E_INVALID_TOKEN = 0x80090308;
inline constexpr uint32_t SEC_E_LOGON_DENIED = 0x8009030C;
inline constexpr uint32_t SEC_E_NO_CREDENTIALS = 0x8009030E;
inline constexpr uint32_t SEC_E_NO_AUTHENTICATING_AUTHORITY = 0x80090311;
inline constexpr uint32_t SEC_E_WRONG_PRINCIPAL = 0x80090322;
inline constexpr uint32_t SEC_E_MUTUAL_AUTH_FAILED = 0x80090363;

// How the backends compare package names: ignoring the case of ASCII letters only, and never
// trimmed, so " NTLM" names no package.
inline bool SamePackage(std::u16string_view a, std::u16string_view b) noexcept {
  if (a.size() != b.size()) return false;
  auto up = [](char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (up(a[i]) != up(b[i])) return false;
  }
  return true;
}

// True when `text` holds U+0000, which the platforms' interfaces read as the end of a text.
inline bool HoldsNul(std::u16string_view text) noexcept {
  return text.find(u'\0') != std::u16string_view::npos;
}

// Who authenticates in one attempt, as the identity record names it. With `explicitCredentials`
// false the credentials of the current logon are used and the three texts are ignored; with it
// true they are the identity or nothing is, so an empty user name fails acquisition
// (SEC_E_NO_CREDENTIALS) rather than standing for the current logon, and so does a user, domain
// or password holding U+0000, which the platform would read as the end of the text.
// `package` is the one package that "Negotiate" may use: "Kerberos" or "NTLM", compared ignoring
// ASCII case and never trimmed; the empty name leaves it unrestricted.
// The views must stay valid until AcquireCredentials has returned.
struct SecurityIdentity {
  std::u16string_view package;
  bool explicitCredentials = false;
  std::u16string_view user;
  std::u16string_view domain;
  std::u16string_view password;
};

// A token the security package produced, owned until it is released. Move-only.
class SecurityToken {
 public:
  using Deleter = void (*)(void* data, size_t size) noexcept;

  SecurityToken() noexcept = default;
  SecurityToken(void* data, size_t size, Deleter deleter) noexcept
      : m_Data(data), m_Size(size), m_Deleter(deleter) {}
  SecurityToken(SecurityToken&& other) noexcept { *this = std::move(other); }
  SecurityToken& operator=(SecurityToken&& other) noexcept {
    if (this != &other) {
      Release();
      m_Data = other.m_Data;
      m_Size = other.m_Size;
      m_Deleter = other.m_Deleter;
      other.m_Data = nullptr;
      other.m_Size = 0;
      other.m_Deleter = nullptr;
    }
    return *this;
  }
  SecurityToken(const SecurityToken&) = delete;
  SecurityToken& operator=(const SecurityToken&) = delete;
  ~SecurityToken() { Release(); }

  const uint8_t* data() const noexcept { return static_cast<const uint8_t*>(m_Data); }
  size_t size() const noexcept { return m_Size; }
  bool empty() const noexcept { return m_Size == 0; }

  // Frees the token's memory now (FreeContextBuffer); the token is empty afterwards.
  void Release() noexcept {
    if (m_Deleter != nullptr && m_Data != nullptr) m_Deleter(m_Data, m_Size);
    m_Data = nullptr;
    m_Size = 0;
    m_Deleter = nullptr;
  }

 private:
  void* m_Data = nullptr;
  size_t m_Size = 0;
  Deleter m_Deleter = nullptr;
};

// One attempt of the exchange: credentials, then context steps until the package completes.
class SecurityContext {
 public:
  SecurityContext();
  ~SecurityContext();
  SecurityContext(const SecurityContext&) = delete;
  SecurityContext& operator=(const SecurityContext&) = delete;

  // AcquireCredentialsHandle: outbound credentials of "Negotiate" for `identity`. Returns
  // SEC_E_OK or a failure code; an unknown package name gives SEC_E_SECPKG_NOT_FOUND.
  // REQUIRES: called once, before InitializeContext.
  uint32_t AcquireCredentials(const SecurityIdentity& identity);

  // InitializeSecurityContext: one step of the loop. `input` is empty on the first step and
  // the server's last token after that. `target` is the target name the attempt names (none
  // for packages that take none); `server` is the name the client connected by, for backends
  // that must name a peer even where the package takes no target name. On SEC_E_OK or
  // SEC_I_CONTINUE_NEEDED `output` receives the token to send (possibly empty).
  uint32_t InitializeContext(std::optional<std::u16string_view> target, std::u16string_view server,
                             std::span<const uint8_t> input, SecurityToken& output);

  // The backend's own description of the last failure (for example gss_display_status
  // texts), empty when there was none. For debugging; the library never shows or logs it.
  const std::string& LastErrorDetail() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_Impl;
};

}  // namespace QuorvelCSC::platform
