// What the fuzz targets share: a check that names its line when it fails, and a look at a reply
// the way an application would take it.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "quorvel/archive.h"
#include "quorvel/client_error.h"

namespace quorvel_fuzz {

// Aborts, naming the broken check's line, when `ok` is false.
inline void Check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}

// Reads a reply's bytes and first items, tolerating what a hostile payload makes fail.
inline void Inspect(QuorvelCSC::ArchiveX& reply) {
  try {
    (void)reply.GetBytes();
    for (int i = 0; i < 4; ++i) (void)reply.GetInt32();
  } catch (const QuorvelCSC::ClientError&) {
  }
}

}  // namespace quorvel_fuzz
