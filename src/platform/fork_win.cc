#include "platform/fork.h"

namespace QuorvelCSC::platform {

// Windows has no fork(): one process, one generation, and nothing to run around a fork.

std::atomic<uint32_t> g_ForkGeneration{0};

void AtFork(void (*)(), void (*)(), void (*)()) {}

bool CanEndThreadsAtExit() noexcept { return false; }

}  // namespace QuorvelCSC::platform
