// The Windows side of the private file (platform/private_file.h): a file of the process's user
// alone, by its security descriptor; a handle no child inherits; links refused; a name outside
// ASCII taken through the wide API; Replace and Append as on POSIX.
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/private_file.h"
#include "quorvel/text.h"

namespace QuorvelCSC::platform {
namespace {

std::wstring Wide(const std::string& utf8) {
  const std::u16string w = Utf8ToUtf16(utf8);
  return std::wstring(w.begin(), w.end());
}

class PrivateFileWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t base[MAX_PATH + 1] = {};
    ASSERT_NE(::GetTempPathW(MAX_PATH, base), 0u);
    m_Dir = std::wstring(base) + L"quorvel-private-" + std::to_wstring(::GetCurrentProcessId());
    ASSERT_TRUE(::CreateDirectoryW(m_Dir.c_str(), nullptr) ||
                ::GetLastError() == ERROR_ALREADY_EXISTS);
  }
  void TearDown() override {
    for (const std::wstring& f : m_Made) ::DeleteFileW(f.c_str());
    ::RemoveDirectoryW(m_Dir.c_str());
  }

  // `name` (UTF-8) in the test's folder, as UTF-8 for Open; removed at the end.
  std::string Path(const std::string& name) {
    const std::u16string dir(m_Dir.begin(), m_Dir.end());
    m_Made.push_back(m_Dir + L"\\" + Wide(name));
    return Utf16ToUtf8(dir) + "\\" + name;
  }

  static PrivateFile Open(const std::string& path, PrivateFileMode mode, PrivateFileRefusal& why) {
    int64_t error = 0;
    return PrivateFile::Open(path, mode, why, error);
  }

  static std::string Read(const std::string& path) {
    const HANDLE h =
        ::CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "(cannot open)";
    std::string out(4096, '\0');
    DWORD n = 0;
    ::ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &n, nullptr);
    ::CloseHandle(h);
    out.resize(n);
    return out;
  }

  static bool Write(PrivateFile& f, const std::string& text) {
    return f.Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  }

  std::wstring m_Dir;
  std::vector<std::wstring> m_Made;
};

TEST_F(PrivateFileWinTest, NewFileIsTheUsersAloneAndNotInherited) {
  // A name outside ASCII, which a narrow API would mangle.
  const std::string path = Path("trace-\xC3\xBC-\xE2\x82\xAC.bin");
  PrivateFileRefusal why = PrivateFileRefusal::System;
  PrivateFile f = Open(path, PrivateFileMode::Replace, why);
  ASSERT_TRUE(f.IsOpen()) << static_cast<int>(why);
  EXPECT_EQ(why, PrivateFileRefusal::None);
  EXPECT_TRUE(Write(f, "one"));
  const HANDLE h = reinterpret_cast<HANDLE>(f.Native());
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(h, &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);

  // Allowed to the process's user alone, nothing inherited from the folder. (Wine, which keeps
  // Unix modes and not descriptors, shows the system account as well.)
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  std::vector<BYTE> user(256);
  DWORD size = 0;
  ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), 256, &size));
  ::CloseHandle(token);
  const PSID me = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  std::vector<BYTE> system(SECURITY_MAX_SID_SIZE);
  DWORD systemSize = static_cast<DWORD>(system.size());
  ASSERT_TRUE(::CreateWellKnownSid(WinLocalSystemSid, nullptr, system.data(), &systemSize));
  bool mine = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &ace));
    EXPECT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(static_cast<ACE_HEADER*>(ace)->AceFlags & INHERITED_ACE, 0);
    const PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    mine = mine || ::EqualSid(sid, me);
    EXPECT_TRUE(::EqualSid(sid, me) || ::EqualSid(sid, system.data())) << "granted to another";
  }
  EXPECT_TRUE(mine);
  ::LocalFree(sd);
  f.Close();
  EXPECT_EQ(Read(path), "one");
}

TEST_F(PrivateFileWinTest, ReplaceStartsAfreshAndAppendGoesAtTheEnd) {
  const std::string path = Path("session.trace");
  PrivateFileRefusal why = PrivateFileRefusal::None;
  {
    PrivateFile f = Open(path, PrivateFileMode::Replace, why);
    ASSERT_TRUE(f.IsOpen());
    EXPECT_TRUE(Write(f, "old"));
  }
  {
    PrivateFile f = Open(path, PrivateFileMode::Append, why);
    ASSERT_TRUE(f.IsOpen()) << static_cast<int>(why);
    EXPECT_EQ(f.SizeAtOpen(), 3u);
    uint8_t start[8] = {};
    EXPECT_EQ(f.ReadAt(0, start), 3);
    EXPECT_TRUE(Write(f, "+more"));
  }
  EXPECT_EQ(Read(path), "old+more");
  {
    PrivateFile f = Open(path, PrivateFileMode::Replace, why);
    ASSERT_TRUE(f.IsOpen()) << static_cast<int>(why);
    EXPECT_EQ(f.SizeAtOpen(), 0u);
    EXPECT_TRUE(Write(f, "new"));
  }
  EXPECT_EQ(Read(path), "new");
}

TEST_F(PrivateFileWinTest, RefusesFoldersDevicesLinksAndBadNames) {
  const std::string folder = Path("folder");
  ASSERT_TRUE(::CreateDirectoryW(Wide(folder).c_str(), nullptr));
  const std::string target = Path("target");
  {
    PrivateFileRefusal why = PrivateFileRefusal::None;
    PrivateFile f = Open(target, PrivateFileMode::Replace, why);
    ASSERT_TRUE(f.IsOpen());
    ASSERT_TRUE(Write(f, "keep"));
  }
  const std::string link = Path("link");
  // Symbolic links need a privilege or developer mode; without one that case is left out, as
  // under Wine, whose call succeeds and makes nothing.
  const bool linked = ::CreateSymbolicLinkW(Wide(link).c_str(), Wide(target).c_str(), 0) != 0 &&
                      ::GetFileAttributesW(Wide(link).c_str()) != INVALID_FILE_ATTRIBUTES;
  struct Case {
    std::string path;
    PrivateFileRefusal why;
  };
  std::vector<Case> cases = {{folder, PrivateFileRefusal::NotRegular},
                             {"NUL", PrivateFileRefusal::NotRegular},
                             {Path("bad\xFF name"), PrivateFileRefusal::BadPath},
                             {std::string("a\0b", 3), PrivateFileRefusal::BadPath}};
  if (linked) cases.push_back({link, PrivateFileRefusal::NotRegular});
  for (const Case& c : cases) {
    for (const PrivateFileMode mode : {PrivateFileMode::Replace, PrivateFileMode::Append}) {
      SCOPED_TRACE(c.path);
      PrivateFileRefusal why = PrivateFileRefusal::None;
      PrivateFile f = Open(c.path, mode, why);
      EXPECT_FALSE(f.IsOpen());
      EXPECT_EQ(why, c.why);
    }
  }
  ::RemoveDirectoryW(Wide(folder).c_str());
  EXPECT_EQ(Read(target), "keep");
}

}  // namespace
}  // namespace QuorvelCSC::platform
