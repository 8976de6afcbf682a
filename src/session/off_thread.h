// Work a step hands its driver that no wait of the operation can end (core::Io::Work: a
// security-package call, which may talk to a KDC for as long as the security package likes and
// which nothing of ours can interrupt), and how every driver runs it: on one of the library's
// worker threads (session/async_work.h), waited for only as long as the operation lets it run.
//
// At the operation's deadline, or on Cancel or a stop, the driver stops waiting and lets the
// work go: the work finishes on its worker with the session it was started on, which from then
// on the worker alone holds; when it ends, dropping that session closes the connection (never
// into the pool: its stream is out of step) and wipes the settings with their secrets. The
// operation ends at once (Operation::RaiseAbandoned), and the driver goes on with a fresh
// session that has the old one's settings (CopySettings) and no connection.
//
// The blocking Client waits with RunOffThread; the asynchronous driver waits on its event loop,
// with the same limit (Operation::OffThreadLimit) and the same end.
//
// Thread safety: RunOffThread runs on the thread of the operation; CancelHeld may be called from
// any thread while ReplaceHeld runs on the operation's.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace QuorvelCSC {

class Operation;

namespace detail {

struct Session;

// What a driver waiting in RunOffThread shares with the worker, and with Cancel, which wakes it
// (OperationState::offThread).
struct OffThreadSignal {
  std::mutex mutex;
  std::condition_variable wake;
  // Guarded by mutex: the work has run, and the worker has let go of it.
  bool done = false;
};

}  // namespace detail

// Runs `work`, which must not raise, on a worker thread and waits for it within `op`'s limits
// (Operation::Await). True once it has run; false when the operation ended first (cancelled, or
// past its deadline): `work` then goes on by itself. The worker destroys `work` (and whatever it
// holds) as soon as it has run, before the wait can see it done.
bool RunOffThread(Operation& op, std::function<void()> work);

// Gives `to`, the fresh session that takes the place of one let go with its work, what the
// application set on `from`: deadlines, keep-alive and the trace. The calling component name is
// the session's from its construction.
void CopySettings(const detail::Session& from, detail::Session& to);

// The session a Client holds changes only when a Connect lets its work go (ReplaceHeld), on the
// thread of that Connect, while Cancel may come from any thread: the two agree through a lock
// that neither holds for longer than it takes to swap a pointer or shut a socket down.
// Cancels the operation on the session `held` holds, if one runs (Client::Cancel).
void CancelHeld(const std::unique_ptr<detail::Session>& held) noexcept;
// Puts `fresh` in `held` and returns the session it held.
std::unique_ptr<detail::Session> ReplaceHeld(std::unique_ptr<detail::Session>& held,
                                             std::unique_ptr<detail::Session> fresh) noexcept;

}  // namespace QuorvelCSC
