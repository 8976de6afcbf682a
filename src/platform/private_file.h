// A file for data that no other user of the machine may read (a frame trace holds whole
// requests and replies): created for this process's user alone, never reached through a link,
// never a file that someone else put at the path, and never inherited by a child process.
//
// POSIX: mode 0600, O_NOFOLLOW, O_CLOEXEC, an exclusive create (O_EXCL) for every new file, and
// an existing file checked with lstat and then fstat on the descriptor opened (the same inode, a
// regular file, owned by the effective user). Windows: a security descriptor whose DACL grants
// the process's user alone (protected, nothing inherited from the folder), a handle that is not
// inherited, FILE_FLAG_OPEN_REPARSE_POINT so that a link is opened as itself and refused,
// CREATE_NEW for every new file, the path in UTF-16 through the wide API.
//
// Thread safety: one PrivateFile is used by one thread at a time (its owner locks around it);
// Open may be called from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "quorvel/text.h"

namespace QuorvelCSC::platform {

// What Open does with a file that is at the path already.
enum class PrivateFileMode : uint8_t {
  // A new, empty file. An existing regular file of this user has its name removed and a new file
  // takes the name (so a hard link elsewhere keeps the old content); anything else is refused.
  Replace,
  // The existing regular file of this user, written at its end, and made private if it was not;
  // a new file, as Replace makes it, when there is none.
  Append,
};

// Why Open refused.
enum class PrivateFileRefusal : uint8_t {
  None,
  System,      // a system call failed; Error is its error number
  NotRegular,  // the path names a link, a folder, a device, a pipe or the like
  NotOwned,    // the file belongs to another user
  // the path holds a NUL, is UTF-8 that is not UTF-8 (Windows), or is UTF-16 with an unpaired
  // surrogate (POSIX, where it has no UTF-8 form)
  BadPath,
};

class PrivateFile {
 public:
  PrivateFile() = default;
  PrivateFile(PrivateFile&& o) noexcept : m_Handle(o.m_Handle), m_SizeAtOpen(o.m_SizeAtOpen) {
    o.m_Handle = kNone;
  }
  PrivateFile& operator=(PrivateFile&& o) noexcept {
    if (this != &o) {
      Close();
      m_Handle = o.m_Handle;
      m_SizeAtOpen = o.m_SizeAtOpen;
      o.m_Handle = kNone;
    }
    return *this;
  }
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;
  ~PrivateFile() { Close(); }

  // Opens `path` for writing at its end, as `mode` says. POSIX: UTF-8 is taken as the bytes it
  // is, UTF-16 is converted. Windows: UTF-16 goes to the wide API as it is, UTF-8 is converted.
  // On failure the result is not open and `refusal`, `error` say why.
  static PrivateFile Open(TextView path, PrivateFileMode mode, PrivateFileRefusal& refusal,
                          int64_t& error);

  bool IsOpen() const noexcept { return m_Handle != kNone; }
  // The descriptor or HANDLE, for tests that look at what the system holds of it.
  intptr_t Native() const noexcept { return m_Handle; }
  // The file's size when Open returned: 0 for a new file.
  uint64_t SizeAtOpen() const noexcept { return m_SizeAtOpen; }

  // Reads up to out.size() bytes at `offset` (not moving the end that Write writes at): the
  // number read, fewer at the end of the file, or -1.
  int64_t ReadAt(uint64_t offset, std::span<uint8_t> out) noexcept;
  // Writes `first` and then `second` at the end of the file, whole; false when the system
  // refused part of it (a full disk), which may leave a part written.
  bool Write(std::span<const uint8_t> first, std::span<const uint8_t> second = {}) noexcept;
  void Close() noexcept;

 private:
  // A POSIX descriptor or a Windows HANDLE; kNone is -1 in both (INVALID_HANDLE_VALUE).
  static constexpr intptr_t kNone = -1;
  explicit PrivateFile(intptr_t handle, uint64_t size) : m_Handle(handle), m_SizeAtOpen(size) {}

  intptr_t m_Handle = kNone;
  uint64_t m_SizeAtOpen = 0;
};

}  // namespace QuorvelCSC::platform
