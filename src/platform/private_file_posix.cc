// POSIX implementation of the private file: see the contract for what is checked. An existing
// file is looked at with lstat (which sees a link as a link) and then opened with O_NOFOLLOW, and
// fstat on the descriptor must find the same inode, so a name swapped between the look and the
// open is refused rather than written through.
#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/utf8.h"

namespace QuorvelCSC::platform {
namespace {

// Exclusive: whatever appears at the path after the look (a link someone planted, say) makes it
// fail instead of being written through. 0600 is the most the file gets; a umask may take more.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
// O_NONBLOCK: a pipe put at the path between the look and the open must not hold the open; the
// fstat after it refuses anything but the regular file seen.
constexpr int kAppendFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
// A path that changes under Open more often than this is refused.
constexpr int kAttempts = 3;

}  // namespace

PrivateFile PrivateFile::Open(TextView text, PrivateFileMode mode, PrivateFileRefusal& refusal,
                              int64_t& error) {
  refusal = PrivateFileRefusal::None;
  error = 0;
  const auto fail = [&refusal, &error](PrivateFileRefusal why, int number, int fd = -1) {
    if (fd >= 0) ::close(fd);
    refusal = why;
    error = number;
    return PrivateFile();
  };
  // An unpaired surrogate has no UTF-8 form: U+FFFD in its place would name another file.
  if (text.IsUtf16() && !utf8::IsWellFormed(text.Utf16())) {
    return fail(PrivateFileRefusal::BadPath, 0);
  }
  const std::string path = ToUtf8(text);
  // A NUL would end the name early: the file opened would be another one.
  if (path.find('\0') != std::string::npos) return fail(PrivateFileRefusal::BadPath, 0);
  const char* const name = path.c_str();
  const uid_t user = ::geteuid();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    struct stat seen {};
    if (::lstat(name, &seen) != 0) {
      if (errno != ENOENT) return fail(PrivateFileRefusal::System, errno);
      const int fd = ::open(name, kCreateFlags, 0600);
      if (fd >= 0) return PrivateFile(fd, 0);
      if (errno == EEXIST) continue;  // something appeared there meanwhile: look again
      return fail(PrivateFileRefusal::System, errno);
    }
    if (!S_ISREG(seen.st_mode)) return fail(PrivateFileRefusal::NotRegular, 0);
    if (seen.st_uid != user) return fail(PrivateFileRefusal::NotOwned, 0);
    if (mode == PrivateFileMode::Replace) {
      // The name goes, not the content: a hard link to the file elsewhere keeps it whole.
      if (::unlink(name) != 0 && errno != ENOENT) return fail(PrivateFileRefusal::System, errno);
      continue;
    }
    const int fd = ::open(name, kAppendFlags);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      if (errno == ELOOP) return fail(PrivateFileRefusal::NotRegular, 0);
      return fail(PrivateFileRefusal::System, errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(PrivateFileRefusal::System, errno, fd);
    if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino || !S_ISREG(st.st_mode)) {
      return fail(PrivateFileRefusal::NotRegular, 0, fd);
    }
    if (st.st_uid != user) return fail(PrivateFileRefusal::NotOwned, 0, fd);
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
      return fail(PrivateFileRefusal::System, errno, fd);
    }
    // Blocking from here on, as any file written record by record.
    if (::fcntl(fd, F_SETFL, O_APPEND) != 0) return fail(PrivateFileRefusal::System, errno, fd);
    return PrivateFile(fd, static_cast<uint64_t>(st.st_size));
  }
  return fail(PrivateFileRefusal::System, EEXIST);
}

int64_t PrivateFile::ReadAt(uint64_t offset, std::span<uint8_t> out) noexcept {
  for (;;) {
    const ssize_t n =
        ::pread(static_cast<int>(m_Handle), out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

bool PrivateFile::Write(std::span<const uint8_t> first, std::span<const uint8_t> second) noexcept {
  // One system call for both in the usual case, so that a record goes out in one piece.
  iovec parts[2] = {{const_cast<uint8_t*>(first.data()), first.size()},
                    {const_cast<uint8_t*>(second.data()), second.size()}};
  iovec* at = parts;
  int count = second.empty() ? 1 : 2;
  while (count > 0 && at->iov_len == 0) {
    ++at;
    --count;
  }
  while (count > 0) {
    const ssize_t n = ::writev(static_cast<int>(m_Handle), at, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto done = static_cast<size_t>(n);
    while (count > 0 && done >= at->iov_len) {
      done -= at->iov_len;
      ++at;
      --count;
    }
    if (count > 0) {
      at->iov_base = static_cast<uint8_t*>(at->iov_base) + done;
      at->iov_len -= done;
    }
  }
  return true;
}

void PrivateFile::Close() noexcept {
  if (m_Handle == kNone) return;
  ::close(static_cast<int>(m_Handle));
  m_Handle = kNone;
}

}  // namespace QuorvelCSC::platform
