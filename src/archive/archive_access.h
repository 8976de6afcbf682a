// Internal access to ArchiveX for the library's own units: building a reply archive over a
// received block without copying it.
#pragma once

#include "base/byte_block.h"
#include "quorvel/archive.h"

namespace QuorvelCSC {

struct ArchiveXAccess {
  // The archive over `block`, which it takes over whole, as ArchiveX(buf) reads a vector.
  static ArchiveX Adopt(ByteBlock block) {
    const size_t size = block.size();
    return ArchiveX(ArchiveX::OwnedBytes(block.Release()), size);
  }
};

}  // namespace QuorvelCSC
