// Connect as the blocking Client drives it: the core's ConnectStep (session/steps.h) looped over
// blocking waits, which its Operation bounds and Cancel ends. The security-package calls of the
// token exchange are the one thing no wait of ours can end (getting Kerberos credentials with a
// password may wait on a KDC for half a minute): they run on a worker thread, and the Connect
// waits for them only within its deadline and until a Cancel or stop (session/off_thread.h).
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "quorvel/client.h"
#include "session/blocking.h"
#include "session/connector.h"
#include "session/drivers.h"
#include "session/errors.h"
#include "session/off_thread.h"
#include "session/operation.h"
#include "session/session.h"
#include "session/steps.h"

namespace QuorvelCSC {
namespace {

// What a Connect shares with the worker that makes its security-package calls. The step lives
// here rather than on the stack, since the worker resumes it; the session it works on is the
// Client's until the Connect lets a call go at its deadline or a cancel: then that session moves
// here, and the Client goes on with `spare`. Whichever of the Connect and the worker lets go
// last destroys the rest, the step first, then the session, which closes its connection without
// pooling it (its stream is out of step) and wipes its settings, PASSWORD among them. The texts
// the step was given are the caller's and gone by then: the security-package calls read only
// the session (its settings table and server name), never them.
struct ConnectJob {
  ConnectJob(detail::Session& s, std::u16string_view server, int32_t port,
             std::u16string_view constr) {
    step.emplace(s, server, port, constr);
  }
  ~ConnectJob() {
    step.reset();
    if (orphan != nullptr) orphan->m_Broken = true;
  }
  ConnectJob(const ConnectJob&) = delete;
  ConnectJob& operator=(const ConnectJob&) = delete;

  // The step's security-package call, on the worker: its Io or its failure stays here.
  void Work() noexcept {
    try {
      io = step->Resume(0);
    } catch (...) {
      failure = std::current_exception();
    }
  }

  // Destroyed last.
  std::unique_ptr<detail::Session> orphan;
  std::optional<core::ConnectStep> step;
  // The Client's next session should this Connect let its work go, made before the first call
  // is handed over, while nothing else touches the session it copies.
  std::unique_ptr<detail::Session> spare;
  core::Io io;
  std::exception_ptr failure;
};

// Runs the step to its end: true when it is done, false when a security-package call had to be
// let go (the operation is over). Failures are raised as the step leaves them.
bool Drive(const std::shared_ptr<ConnectJob>& job, detail::Session& s, Operation& op) {
  core::ConnectStep& step = *job->step;
  core::Io io = step.Resume(0);
  while (io.kind != core::Io::Done) {
    switch (io.kind) {
      case core::Io::Open: {
        // The name lookup and the connect wait within the operation's limits on this thread.
        op.SetTimeout(io.timeout);
        SocketHandle sock = 0;
        try {
          sock = InternalConnect(s.m_CallAss, io.host, io.port, io.timeout, &op);
        } catch (...) {
          io = step.Fail(std::current_exception());
          break;
        }
        io = step.Opened(sock);
        break;
      }
      case core::Io::Adopt:
        op.SetTimeout(io.timeout);
        op.Attach(io.sock);
        io = step.Resume(0);
        break;
      case core::Io::Drop:
        op.Detach();
        io = step.Resume(0);
        break;
      case core::Io::Work: {
        // An operation that is over already fails here as its next wait would, and the step
        // decides what that means; none of the work starts.
        try {
          (void)op.OffThreadLimit();
        } catch (...) {
          io = step.Fail(std::current_exception());
          break;
        }
        if (job->spare == nullptr) {
          job->spare = std::make_unique<detail::Session>(s.m_CallAss);
          CopySettings(s, *job->spare);
        }
        if (!RunOffThread(op, [job] { job->Work(); })) return false;
        // The step itself failed: the operation is over, as when it raises on this thread.
        if (job->failure != nullptr) std::rethrow_exception(std::exchange(job->failure, nullptr));
        io = job->io;
        break;
      }
      default: {
        size_t n = 0;
        try {
          n = Perform(s.m_Sock, io, &op);
        } catch (...) {
          io = step.Fail(std::current_exception());
          break;
        }
        io = step.Resume(n);
        break;
      }
    }
  }
  return true;
}

}  // namespace

std::optional<ArchiveX> BlockingConnect(std::unique_ptr<detail::Session>& held,
                                        std::u16string_view server, int32_t port,
                                        std::u16string_view constr, const std::stop_token* stop) {
  detail::Session& s = *held;
  std::shared_ptr<ConnectJob> job;
  try {
    job = std::make_shared<ConnectJob>(s, server, port, constr);
  } catch (...) {
    // Nothing has been touched yet: the failure leaves as any other does.
    s.Throw(kCommunicationError);
  }
  // From here on Cancel reaches this Connect, and its deadline runs. TIMEOUT is not known yet;
  // the operation learns it once the connection string has been read. Every step is handed what
  // it needs; nothing else reaches the operation.
  std::optional<Operation> op(std::in_place, s.m_Operation, s.m_ConnectDeadline, 0, stop);
  try {
    if (Drive(job, s, *op)) {
      op->Finish();
      return std::move(job->step->result());
    }
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    op->Detach();
    s.AbandonConnect(failure);
  }
  // A security-package call is still under way on its worker, with this session: the worker
  // keeps it, and the Client goes on with a fresh one. The connection is shut down now, so the
  // server sees the end at once rather than when the call returns; the worker closes it.
  const bool cancelled = op->Cancelled();
  CancelOperation(s.m_Operation);
  // Gone before the session is: a stop's callback has returned, and Cancel no longer reaches it.
  op.reset();
  job->orphan = ReplaceHeld(held, std::move(job->spare));
  job.reset();
  try {
    Operation::RaiseAbandoned(cancelled);
  } catch (...) {
    held->AbandonConnect(std::current_exception());
  }
}

}  // namespace QuorvelCSC
