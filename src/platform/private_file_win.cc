// Windows implementation of the private file: see the contract. Every file is created with a
// security descriptor of its own (the process's user as owner, a protected DACL that grants that
// user alone), every handle is opened not inheritable and with FILE_FLAG_OPEN_REPARSE_POINT, so a
// symbolic link or junction is opened as itself and then refused by its attributes, and writes
// go through FILE_APPEND_DATA alone, so they land at the end whatever ReadAt did to the position.
#include "platform/private_file.h"

#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "quorvel/text.h"

namespace QuorvelCSC::platform {
namespace {

constexpr DWORD kAccess = FILE_READ_DATA | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL |
                          WRITE_DAC | SYNCHRONIZE;
constexpr DWORD kFlags =
    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
// A path that changes under Open more often than this is refused.
constexpr int kAttempts = 3;

bool QueryToken(TOKEN_INFORMATION_CLASS what, std::vector<BYTE>& out) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  ::GetTokenInformation(token, what, nullptr, 0, &size);
  out.assign(size, 0);
  const bool ok = size != 0 && ::GetTokenInformation(token, what, out.data(), size, &size);
  ::CloseHandle(token);
  return ok;
}

// The process's user, and the security descriptor of a file for that user alone.
class Security {
 public:
  // False, with the system's error number in GetLastError, when the token cannot be read.
  bool Init() {
    if (!QueryToken(TokenUser, m_User) || !QueryToken(TokenOwner, m_Owner)) return false;
    const DWORD aclSize = static_cast<DWORD>(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) -
                                             sizeof(DWORD) + ::GetLengthSid(User()));
    m_Acl.assign(aclSize, 0);
    if (!::InitializeAcl(Acl(), aclSize, ACL_REVISION) ||
        !::AddAccessAllowedAce(Acl(), ACL_REVISION, FILE_ALL_ACCESS, User()) ||
        !::InitializeSecurityDescriptor(&m_Descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorOwner(&m_Descriptor, User(), FALSE) ||
        !::SetSecurityDescriptorDacl(&m_Descriptor, TRUE, Acl(), FALSE) ||
        !::SetSecurityDescriptorControl(&m_Descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return false;
    }
    m_Attributes.nLength = sizeof m_Attributes;
    m_Attributes.lpSecurityDescriptor = &m_Descriptor;
    m_Attributes.bInheritHandle = FALSE;
    return true;
  }

  PSID User() { return reinterpret_cast<TOKEN_USER*>(m_User.data())->User.Sid; }
  PACL Acl() { return reinterpret_cast<PACL>(m_Acl.data()); }
  SECURITY_ATTRIBUTES* Attributes() { return &m_Attributes; }

  // Whether `owner` is this user, or the owner the system gives what this user creates (the
  // Administrators group, for an elevated administrator).
  bool IsMine(PSID owner) {
    const PSID defaultOwner = reinterpret_cast<TOKEN_OWNER*>(m_Owner.data())->Owner;
    return owner != nullptr && (::EqualSid(owner, User()) ||
                                (defaultOwner != nullptr && ::EqualSid(owner, defaultOwner)));
  }

 private:
  std::vector<BYTE> m_User;
  std::vector<BYTE> m_Owner;
  std::vector<BYTE> m_Acl;
  SECURITY_DESCRIPTOR m_Descriptor{};
  SECURITY_ATTRIBUTES m_Attributes{};
};

// Whether `h`, opened without following a reparse point, is a regular file of this user.
PrivateFileRefusal CheckExisting(HANDLE h, Security& security, int64_t& error) {
  if (::GetFileType(h) != FILE_TYPE_DISK) return PrivateFileRefusal::NotRegular;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) {
    error = ::GetLastError();
    return PrivateFileRefusal::System;
  }
  if ((info.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return PrivateFileRefusal::NotRegular;
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                         nullptr, nullptr, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) {
    error = status;
    return PrivateFileRefusal::System;
  }
  const bool mine = security.IsMine(owner);
  ::LocalFree(descriptor);
  return mine ? PrivateFileRefusal::None : PrivateFileRefusal::NotOwned;
}

}  // namespace

PrivateFile PrivateFile::Open(TextView path, PrivateFileMode mode, PrivateFileRefusal& refusal,
                              int64_t& error) {
  refusal = PrivateFileRefusal::None;
  error = 0;
  const auto fail = [&refusal, &error](PrivateFileRefusal why, int64_t number,
                                       HANDLE h = INVALID_HANDLE_VALUE) {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    refusal = why;
    error = number;
    return PrivateFile();
  };
  // Text that is not UTF-8 would name another file. UTF-16 goes as it is, unpaired surrogates
  // included: the system's names are UTF-16 units, not necessarily well-formed text.
  if (!path.IsUtf16() && utf8::FindInvalid(path.Utf8()) != std::string::npos) {
    return fail(PrivateFileRefusal::BadPath, 0);
  }
  const std::u16string wide = ToUtf16(path);
  // A NUL would end the name early.
  if (wide.find(u'\0') != std::u16string::npos) return fail(PrivateFileRefusal::BadPath, 0);
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  const auto* const name = reinterpret_cast<const wchar_t*>(wide.c_str());
  Security security;
  if (!security.Init()) return fail(PrivateFileRefusal::System, ::GetLastError());

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (mode == PrivateFileMode::Append) {
      const HANDLE h = ::CreateFileW(name, kAccess, FILE_SHARE_READ, security.Attributes(),
                                     OPEN_EXISTING, kFlags, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        int64_t number = 0;
        const PrivateFileRefusal why = CheckExisting(h, security, number);
        if (why != PrivateFileRefusal::None) return fail(why, number, h);
        // Private from now on, whatever it allowed before; nothing inherited from the folder.
        const DWORD status = ::SetSecurityInfo(
            h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
            nullptr, nullptr, security.Acl(), nullptr);
        if (status != ERROR_SUCCESS) return fail(PrivateFileRefusal::System, status, h);
        LARGE_INTEGER size{};
        if (!::GetFileSizeEx(h, &size))
          return fail(PrivateFileRefusal::System, ::GetLastError(), h);
        return PrivateFile(reinterpret_cast<intptr_t>(h), static_cast<uint64_t>(size.QuadPart));
      }
      const DWORD e = ::GetLastError();
      if (e != ERROR_FILE_NOT_FOUND) return fail(PrivateFileRefusal::System, e);
    }
    // Exclusive: a name that appears meanwhile (a link someone planted) fails the create.
    const HANDLE h = ::CreateFileW(name, kAccess, FILE_SHARE_READ, security.Attributes(),
                                   CREATE_NEW, kFlags, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      // A device name (NUL, CON) opens the device rather than creating a file.
      if (::GetFileType(h) != FILE_TYPE_DISK) return fail(PrivateFileRefusal::NotRegular, 0, h);
      return PrivateFile(reinterpret_cast<intptr_t>(h), 0);
    }
    const DWORD e = ::GetLastError();
    if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) {
      return fail(PrivateFileRefusal::System, e);
    }
    if (mode == PrivateFileMode::Append) continue;  // it appeared meanwhile: open it
    // Replace: what is there is looked at through a handle to itself, not to what it points to,
    // and only its name goes (a hard link elsewhere keeps the content).
    const HANDLE old = ::CreateFileW(name, DELETE | FILE_READ_ATTRIBUTES | READ_CONTROL,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     security.Attributes(), OPEN_EXISTING, kFlags, nullptr);
    if (old == INVALID_HANDLE_VALUE) {
      const DWORD gone = ::GetLastError();
      if (gone == ERROR_FILE_NOT_FOUND) continue;
      return fail(PrivateFileRefusal::System, gone);
    }
    int64_t number = 0;
    const PrivateFileRefusal why = CheckExisting(old, security, number);
    if (why != PrivateFileRefusal::None) return fail(why, number, old);
    FILE_DISPOSITION_INFO remove{};
    remove.DeleteFile = TRUE;
    if (!::SetFileInformationByHandle(old, FileDispositionInfo, &remove, sizeof remove)) {
      return fail(PrivateFileRefusal::System, ::GetLastError(), old);
    }
    ::CloseHandle(old);
  }
  return fail(PrivateFileRefusal::System, ERROR_FILE_EXISTS);
}

int64_t PrivateFile::ReadAt(uint64_t offset, std::span<uint8_t> out) noexcept {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD read = 0;
  const auto size = static_cast<DWORD>(std::min<size_t>(out.size(), MAXDWORD));
  if (::ReadFile(reinterpret_cast<HANDLE>(m_Handle), out.data(), size, &read, &at)) return read;
  return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

bool PrivateFile::Write(std::span<const uint8_t> first, std::span<const uint8_t> second) noexcept {
  const HANDLE h = reinterpret_cast<HANDLE>(m_Handle);
  for (std::span<const uint8_t> part : {first, second}) {
    while (!part.empty()) {
      const auto size = static_cast<DWORD>(std::min<size_t>(part.size(), 1u << 30));
      DWORD written = 0;
      if (!::WriteFile(h, part.data(), size, &written, nullptr) || written == 0) return false;
      part = part.subspan(written);
    }
  }
  return true;
}

void PrivateFile::Close() noexcept {
  if (m_Handle == kNone) return;
  ::CloseHandle(reinterpret_cast<HANDLE>(m_Handle));
  m_Handle = kNone;
}

}  // namespace QuorvelCSC::platform
