// Internal access to an archive's storage for the library's own units: wiping a request that
// carried a secret before its buffer is freed.
#pragma once

#include "platform/secret.h"
#include "quorvel/archive.h"

namespace QuorvelCSC {

struct ArchiveAccess {
  // Overwrites every byte of the buffer's storage, spare capacity included, and leaves the
  // archive as a move leaves it: empty, with a capacity of 0.
  static void Wipe(ArchiveX& ar) noexcept {
    platform::WipeSecret(ar.m_Buf);
    ar.BecomeMovedFrom();
  }
};

// Wipes an archive when the scope that built it ends, on every path.
class ArchiveWiper {
 public:
  explicit ArchiveWiper(ArchiveX& ar) noexcept : m_Archive(ar) {}
  ~ArchiveWiper() { ArchiveAccess::Wipe(m_Archive); }
  ArchiveWiper(const ArchiveWiper&) = delete;
  ArchiveWiper& operator=(const ArchiveWiper&) = delete;

 private:
  ArchiveX& m_Archive;
};

}  // namespace QuorvelCSC
