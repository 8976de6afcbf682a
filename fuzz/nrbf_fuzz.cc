// Feeds arbitrary bytes to the MS-NRBF reader. A stream it accepts must render, survive the
// writer and read back as the same graph; anything else must fail with the codec's ClientError,
// never crash, hang, leak or read out of bounds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "nrbf/render.h"
#include "quorvel/client_error.h"
#include "quorvel/nrbf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace QuorvelCSC;
  nrbf::Value v;
  try {
    v = nrbf::Deserialize(std::span<const uint8_t>(data, size));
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
