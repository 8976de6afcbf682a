// Windows implementation of the security package over SSPI: outbound credentials of
// "Negotiate" from an extended identity record whose package list names the attempt's one
// package, and the client's side of the context loop with mutual authentication, stream
// framing and tokens that the package allocates.
#include "platform/security.h"

#include <windows.h>
#define SECURITY_WIN32
#include <sspi.h>

#include <atomic>
#include <cstdio>
#include <limits>
#include <string>

#include "platform/security_win.h"

namespace QuorvelCSC::platform {
namespace {

// ISC_REQ_MUTUAL_AUTH | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM, added on every step to the
// attributes the previous step returned.
constexpr ULONG kContextRequirements =
    ISC_REQ_MUTUAL_AUTH | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;
static_assert(kContextRequirements == 0x8102);

static_assert(sizeof(wchar_t) == sizeof(char16_t) && sizeof(unsigned short) == sizeof(char16_t));

// SSPI takes its texts as mutable pointers although it never writes through them.
unsigned short* Units(std::u16string& s) { return reinterpret_cast<unsigned short*>(s.data()); }
wchar_t* Wide(std::u16string& s) { return reinterpret_cast<wchar_t*>(s.data()); }

bool FitsLength(std::u16string_view s) { return s.size() <= std::numeric_limits<ULONG>::max(); }

// The extended identity record and the NUL-terminated texts it points at, which live as long as
// the record. The password copy is wiped when the record goes.
class IdentityRecord {
 public:
  explicit IdentityRecord(const SecurityIdentity& identity) : m_Package(identity.package) {
    m_Record.Version = SEC_WINNT_AUTH_IDENTITY_VERSION;
    m_Record.Length = sizeof m_Record;
    m_Record.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
    if (identity.explicitCredentials) {
      m_User = identity.user;
      m_Domain = identity.domain;
      m_Password = identity.password;
      m_Record.User = Units(m_User);
      m_Record.UserLength = static_cast<ULONG>(m_User.size());
      m_Record.Domain = Units(m_Domain);
      m_Record.DomainLength = static_cast<ULONG>(m_Domain.size());
      m_Record.Password = Units(m_Password);
      m_Record.PasswordLength = static_cast<ULONG>(m_Password.size());
    }
    // Every attempt names its one package, so that "Negotiate" cannot choose another; the empty
    // name is a list of length 0, which leaves the choice to "Negotiate".
    m_Record.PackageList = Units(m_Package);
    m_Record.PackageListLength = static_cast<ULONG>(m_Package.size());
    m_Fits = FitsLength(m_User) && FitsLength(m_Domain) && FitsLength(m_Password) &&
             FitsLength(m_Package);
  }
  ~IdentityRecord() { ::SecureZeroMemory(m_Password.data(), m_Password.size() * sizeof(char16_t)); }
  IdentityRecord(const IdentityRecord&) = delete;
  IdentityRecord& operator=(const IdentityRecord&) = delete;

  // False when a text is too long for the record's 32-bit lengths.
  bool Fits() const { return m_Fits; }
  SEC_WINNT_AUTH_IDENTITY_EXW* Get() { return &m_Record; }

  // The plain record over the same texts, without the package list: only what Wine can read.
  SEC_WINNT_AUTH_IDENTITY_W* GetPlain() {
    m_Plain.User = m_Record.User;
    m_Plain.UserLength = m_Record.UserLength;
    m_Plain.Domain = m_Record.Domain;
    m_Plain.DomainLength = m_Record.DomainLength;
    m_Plain.Password = m_Record.Password;
    m_Plain.PasswordLength = m_Record.PasswordLength;
    m_Plain.Flags = m_Record.Flags;
    return &m_Plain;
  }

 private:
  std::u16string m_User;
  std::u16string m_Domain;
  std::u16string m_Password;
  std::u16string m_Package;
  SEC_WINNT_AUTH_IDENTITY_EXW m_Record{};
  SEC_WINNT_AUTH_IDENTITY_W m_Plain{};
  bool m_Fits = false;
};

// The package a list entry names: an entry "!name" excludes that package rather than naming it.
std::u16string NamedPackage(std::u16string_view entry) {
  if (!entry.empty() && entry.front() == u'!') entry.remove_prefix(1);
  return std::u16string(entry);
}

// True when the system has a security package of that name.
bool PackageExists(std::u16string name) {
  PSecPkgInfoW info = nullptr;
  if (::QuerySecurityPackageInfoW(Wide(name), &info) != SEC_E_OK) return false;
  ::FreeContextBuffer(info);
  return true;
}

// "<call> returned 0x8009030E: <the system's text for the code>", for debugging.
std::string Describe(const char* call, SECURITY_STATUS status) {
  char head[96];
  std::snprintf(head, sizeof head, "%s returned 0x%08lX", call,
                static_cast<unsigned long>(static_cast<ULONG>(status)));
  std::string out(head);
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(status), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n > 0 && text != nullptr) {
    const int bytes =
        ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (bytes > 0) {
      std::string utf8(static_cast<size_t>(bytes), '\0');
      ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), utf8.data(), bytes, nullptr,
                            nullptr);
      while (!utf8.empty() && (utf8.back() == '\n' || utf8.back() == '\r' || utf8.back() == ' ')) {
        utf8.pop_back();
      }
      out += ": " + utf8;
    }
  }
  if (text != nullptr) ::LocalFree(text);
  return out;
}

// Whether "Negotiate" chose Kerberos for a context whose attempt left the choice to it.
bool NegotiatedKerberos(CtxtHandle& context) {
  SecPkgContext_NegotiationInfoW info{};
  if (::QueryContextAttributesW(&context, SECPKG_ATTR_NEGOTIATION_INFO, &info) != SEC_E_OK ||
      info.PackageInfo == nullptr) {
    return false;
  }
  const bool kerberos =
      info.PackageInfo->Name != nullptr &&
      SamePackage(reinterpret_cast<const char16_t*>(info.PackageInfo->Name), u"Kerberos");
  ::FreeContextBuffer(info.PackageInfo);
  return kerberos;
}

void FreeToken(void* data, size_t /*size*/) noexcept { ::FreeContextBuffer(data); }

bool RunningUnderWine() {
  // Wine's ntdll exports its version; Windows' does not.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::atomic<bool> g_WineSspiCalls{false};

IdentityRecordFields::Text ReadText(const unsigned short* p, ULONG length) {
  IdentityRecordFields::Text t;
  t.length = length;
  t.present = p != nullptr;
  if (p != nullptr) {
    t.text.assign(reinterpret_cast<const char16_t*>(p), length);
    t.terminated = p[length] == 0;
  }
  return t;
}

}  // namespace

struct SecurityContext::Impl {
  CredHandle credentials{};
  bool haveCredentials = false;
  CtxtHandle context{};
  bool haveContext = false;
  ULONG attributes = 0;
  // The attempt named Kerberos, whose contexts must authenticate the server too.
  bool kerberos = false;
  // Taken from the test switch when the credentials are acquired, so that one attempt makes
  // one kind of calls throughout.
  bool wineCalls = false;
  std::string lastError;

  ~Impl() {
    if (haveContext) ::DeleteSecurityContext(&context);
    if (haveCredentials) ::FreeCredentialsHandle(&credentials);
  }
};

SecurityContext::SecurityContext() : m_Impl(std::make_unique<Impl>()) {}
SecurityContext::~SecurityContext() = default;

uint32_t SecurityContext::AcquireCredentials(const SecurityIdentity& identity) {
  Impl& d = *m_Impl;
  d.lastError.clear();
  if (d.haveCredentials) {
    ::FreeCredentialsHandle(&d.credentials);
    d.haveCredentials = false;
  }
  // "Negotiate" takes a package list with names it does not know and then chooses among the
  // others; a name that is no package here fails now, so that the attempt never runs over a
  // package it did not name.
  const std::u16string named = NamedPackage(identity.package);
  if (!named.empty() && !PackageExists(named)) {
    d.lastError = "no security package of the name given";
    return SEC_E_SECPKG_NOT_FOUND;
  }
  if (identity.explicitCredentials) {
    // Explicit credentials are the identity or nothing is: an empty user would have SSPI use
    // the current logon, and a NUL would end a text where the record's length says it goes on.
    if (identity.user.empty()) {
      d.lastError = "explicit credentials without a user name";
      return SEC_E_NO_CREDENTIALS;
    }
    if (HoldsNul(identity.user) || HoldsNul(identity.domain) || HoldsNul(identity.password)) {
      d.lastError = "explicit credentials holding a NUL character";
      return SEC_E_NO_CREDENTIALS;
    }
  }
  IdentityRecord record(identity);
  if (!record.Fits()) {
    d.lastError = "identity text too long for the identity record";
    return SEC_E_INTERNAL_ERROR;
  }
  d.wineCalls = g_WineSspiCalls.load(std::memory_order_relaxed);
  void* authData = d.wineCalls ? static_cast<void*>(record.GetPlain()) : record.Get();
  wchar_t negotiate[] = L"Negotiate";
  TimeStamp expiry{};
  const SECURITY_STATUS status =
      ::AcquireCredentialsHandleW(nullptr, negotiate, SECPKG_CRED_OUTBOUND, nullptr, authData,
                                  nullptr, nullptr, &d.credentials, &expiry);
  if (status != SEC_E_OK) {
    d.lastError = Describe("AcquireCredentialsHandleW", status);
    return static_cast<uint32_t>(status);
  }
  d.haveCredentials = true;
  d.kerberos = SamePackage(named, u"Kerberos");
  return SEC_E_OK;
}

uint32_t SecurityContext::InitializeContext(std::optional<std::u16string_view> target,
                                            std::u16string_view /*server*/,
                                            std::span<const uint8_t> input, SecurityToken& output) {
  // SSPI names the peer by the target name alone; the connected server name serves backends
  // that need it where the package takes no target.
  Impl& d = *m_Impl;
  output.Release();
  d.lastError.clear();
  if (!d.haveCredentials) {
    d.lastError = "no credentials acquired";
    return SEC_E_NO_CREDENTIALS;
  }
  if (input.size() > std::numeric_limits<ULONG>::max()) {
    d.lastError = "input token too long";
    return SEC_E_INVALID_TOKEN;
  }
  std::u16string targetName = target ? std::u16string(*target) : std::u16string();

  // The first step has no input buffer at all; later steps carry the server's token.
  SecBuffer inBuffer{static_cast<ULONG>(input.size()), SECBUFFER_TOKEN,
                     const_cast<uint8_t*>(input.data())};
  SecBufferDesc inDesc{SECBUFFER_VERSION, 0, nullptr};
  if (d.haveContext) {
    inDesc.cBuffers = 1;
    inDesc.pBuffers = &inBuffer;
  }
  SecBuffer outBuffer{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuffer};

  SecBufferDesc* inArg = (d.wineCalls && !d.haveContext) ? nullptr : &inDesc;

  const SECURITY_STATUS status = ::InitializeSecurityContextW(
      &d.credentials, d.haveContext ? &d.context : nullptr, target ? Wide(targetName) : nullptr,
      d.attributes | kContextRequirements, 0, SECURITY_NETWORK_DREP, inArg, 0, &d.context, &outDesc,
      &d.attributes, nullptr);
  if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
    // Nothing is sent after a failed step, so a token the package produced anyway is freed now.
    if (outBuffer.pvBuffer != nullptr) ::FreeContextBuffer(outBuffer.pvBuffer);
    d.lastError = Describe("InitializeSecurityContextW", status);
    return static_cast<uint32_t>(status);
  }
  d.haveContext = true;
  if (outBuffer.pvBuffer != nullptr) {
    output = SecurityToken(outBuffer.pvBuffer, outBuffer.cbBuffer, &FreeToken);
  }
  // A complete Kerberos context must have authenticated the server as well: mutual
  // authentication is asked for on every step, and a context that completes without it has
  // had no proof that the server holds the key of the name the client asked for.
  if (status == SEC_E_OK && (d.attributes & ISC_RET_MUTUAL_AUTH) == 0 &&
      (d.kerberos || NegotiatedKerberos(d.context))) {
    output.Release();
    d.lastError = "the Kerberos context completed without mutual authentication";
    return SEC_E_MUTUAL_AUTH_FAILED;
  }
  return static_cast<uint32_t>(status);
}

const std::string& SecurityContext::LastErrorDetail() const noexcept { return m_Impl->lastError; }

bool UseWineSspiCallsForTesting(bool on) {
  const bool effective = on && RunningUnderWine();
  g_WineSspiCalls.store(effective, std::memory_order_relaxed);
  return effective;
}

IdentityRecordFields InspectIdentityRecord(const SecurityIdentity& identity) {
  IdentityRecord record(identity);
  const SEC_WINNT_AUTH_IDENTITY_EXW& r = *record.Get();
  IdentityRecordFields out;
  out.version = r.Version;
  out.length = r.Length;
  out.user = ReadText(r.User, r.UserLength);
  out.domain = ReadText(r.Domain, r.DomainLength);
  out.password = ReadText(r.Password, r.PasswordLength);
  out.flags = r.Flags;
  out.packageList = ReadText(r.PackageList, r.PackageListLength);
  return out;
}

}  // namespace QuorvelCSC::platform
