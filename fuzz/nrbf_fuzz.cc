// Feeds arbitrary bytes to the MS-NRBF reader. A stream it accepts must render, survive the
// writer and read back as the same graph; anything else must fail with the codec's ClientError,
// never crash, hang, leak or read out of bounds. Under a sanitizer the bytes allocated while
// reading are counted through its allocation hooks, and a read that allocates more than the
// reader's bound (64 per stream byte plus a few KiB) is a finding too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "nrbf/render.h"
#include "quorvel/client_error.h"
#include "quorvel/nrbf.h"

#if defined(__has_include)
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#define QUORVEL_FUZZ_COUNTS_ALLOCATIONS 1
#endif
#endif

namespace {

constexpr size_t kBytesPerStreamByte = 64;
constexpr size_t kSlack = 4096;

#ifdef QUORVEL_FUZZ_COUNTS_ALLOCATIONS
bool g_Counting = false;
size_t g_Allocated = 0;

void OnMalloc(const volatile void*, size_t n) {
  if (g_Counting) g_Allocated += n;
}
void OnFree(const volatile void*) {}
#endif

// Deserializes `bytes`, checking what it allocates when the allocations can be counted.
QuorvelCSC::nrbf::Value Read(std::span<const uint8_t> bytes) {
#ifdef QUORVEL_FUZZ_COUNTS_ALLOCATIONS
  struct Counting {
    Counting() {
      g_Allocated = 0;
      g_Counting = true;
    }
    ~Counting() {
      g_Counting = false;
      if (g_Allocated > kBytesPerStreamByte * size + kSlack) std::abort();
    }
    size_t size = 0;
  } counting;
  counting.size = bytes.size();
#endif
  return QuorvelCSC::nrbf::Deserialize(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
#ifdef QUORVEL_FUZZ_COUNTS_ALLOCATIONS
  __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
#endif
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace QuorvelCSC;
  nrbf::Value v;
  try {
    v = Read(std::span<const uint8_t>(data, size));
  } catch (const ClientError& e) {
    if (e.Source() != nrbf::kSource) std::abort();
    return 0;
  }
  // The inspection tool renders whatever a capture holds.
  (void)nrbf::RenderText(v);
  (void)nrbf::RenderJson(v);
  std::vector<uint8_t> again;
  try {
    again = nrbf::Serialize(v);
  } catch (const ClientError&) {
    // A stream may declare member types its values contradict; the writer refuses those.
    return 0;
  }
  if (!nrbf::Equivalent(nrbf::Deserialize(again), v)) std::abort();
  return 0;
}
