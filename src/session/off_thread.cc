#include "session/off_thread.h"

#include <array>
#include <cstdint>
#include <utility>

#include "session/async_work.h"
#include "session/operation.h"
#include "session/session.h"

namespace QuorvelCSC {
namespace {

// Locks by holder address: a Cancel of one Client never waits for another's swap, save for the
// rare pair that shares a lock.
constexpr size_t kHolderLocks = 64;

std::mutex& HolderLock(const void* held) {
  // Never destroyed, as a Cancel may still come while the process exits.
  static std::array<std::mutex, kHolderLocks>& locks = *new std::array<std::mutex, kHolderLocks>;
  const auto address = reinterpret_cast<uintptr_t>(held);
  return locks[(address / alignof(std::max_align_t)) % kHolderLocks];
}

}  // namespace

bool RunOffThread(Operation& op, std::function<void()> work) {
  auto signal = std::make_shared<detail::OffThreadSignal>();
  RunOffLoop([signal, work = std::move(work)]() mutable {
    work();
    // What the work holds goes before the wait can see it done, so the caller finds whatever
    // the two shared (the step, the session) its own again.
    work = nullptr;
    const std::lock_guard<std::mutex> lock(signal->mutex);
    signal->done = true;
    // Under the lock: once the waiter has seen `done` it may return and drop its reference, but
    // the worker's own keeps the signal alive to the end of this call anyway.
    signal->wake.notify_all();
  });
  return op.Await(*signal);
}

void CopySettings(const detail::Session& from, detail::Session& to) {
  to.m_ConnectDeadline = from.m_ConnectDeadline;
  to.m_CallDeadline = from.m_CallDeadline;
  to.m_KeepAliveIdle = from.m_KeepAliveIdle;
  to.m_KeepAliveInterval = from.m_KeepAliveInterval;
  to.m_InternalTimeInPool = from.m_InternalTimeInPool;
  to.m_Trace = from.m_Trace;
}

void CancelHeld(const std::unique_ptr<detail::Session>& held) noexcept {
  const std::lock_guard<std::mutex> lock(HolderLock(&held));
  if (held != nullptr) CancelOperation(held->m_Operation);
}

std::unique_ptr<detail::Session> ReplaceHeld(std::unique_ptr<detail::Session>& held,
                                             std::unique_ptr<detail::Session> fresh) noexcept {
  const std::lock_guard<std::mutex> lock(HolderLock(&held));
  held.swap(fresh);
  return fresh;
}

}  // namespace QuorvelCSC
