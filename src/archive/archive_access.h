// Internal access to ArchiveX for the library's own units: building a reply archive over a
// received block without copying it, and wiping a request that carried a secret before its
// storage is freed.
#pragma once

#include "base/byte_block.h"
#include "base/secret.h"
#include "quorvel/archive.h"

namespace QuorvelCSC {

struct ArchiveXAccess {
  // The archive over `block`, which it takes over whole, as ArchiveX(buf) reads a vector.
  static ArchiveX Adopt(ByteBlock block) {
    const size_t size = block.size();
    return ArchiveX(ArchiveX::OwnedBytes(block.Release()), size);
  }
};

struct ArchiveAccess {
  // Overwrites every byte of the storage, spare capacity included, and leaves the archive as a
  // move leaves it: empty, with a capacity of 0. REQUIRES: the archive never grew, since a
  // growth gives the old block back unwiped (size a secret's archive for all of it up front).
  static void Wipe(ArchiveX& ar) noexcept {
    WipeMemory(ar.m_Data, static_cast<size_t>(ar.m_BufSize));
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
