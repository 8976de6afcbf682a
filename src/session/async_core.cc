// The asynchronous driver's core: the steps of session/steps.h, the very ones the blocking
// Client runs, resumed from an event loop's completions instead of looped over blocking waits.
// Waits are the loop's; what may block runs on the workers of session/async_work.h.
#include "quorvel/async_core.h"

#include <climits>
#include <exception>
#include <memory>
#include <utility>

#include "base/secret.h"
#include "platform/socket.h"
#include "quorvel/archive.h"
#include "quorvel/client_error.h"
#include "session/async_work.h"
#include "session/blocking.h"
#include "session/connector.h"
#include "session/errors.h"
#include "session/off_thread.h"
#include "session/operation.h"
#include "session/session.h"
#include "session/steps.h"

namespace QuorvelCSC {
namespace {
constexpr std::u16string_view kBusy = u"An operation is already running on this session";

bool EndsConnection(ErrorCode code) {
  return code == ErrorCode::Cancelled || code == ErrorCode::DeadlineExceeded;
}

int32_t LimitOf(uint32_t ms) {
  return ms == platform::kWsaInfinite ? 0 : static_cast<int32_t>(std::min<uint32_t>(ms, INT32_MAX));
}
}  // namespace

// What only a Connect needs, held while one runs, so that an open session keeps none of it:
// the copies of its texts (wiped at the end), its step (large: its sub-steps hold their
// requests) and what its off-loop work left. Only a Connect's steps open connections or call
// the security package, so only it waits off the loop.
struct ConnectWork {
  ~ConnectWork() {
    step.reset();
    WipeSecret(server);
    WipeSecret(constr);
  }
  std::u16string server;
  std::u16string constr;
  std::optional<core::ConnectStep> step;
  // What the off-loop work left: the socket an Open connected, the Io after a Work, or the
  // failure of either. Written by the worker before `done` runs.
  SocketHandle offSock = 0;
  core::Io offIo;
  std::exception_ptr offFailure;
};

// One session and the operation running on it. A worker running the operation's off-loop work
// shares it; when the operation is abandoned the worker keeps it to the end, and this session
// goes on with a new one.
struct AsyncCtx {
  explicit AsyncCtx(std::optional<std::u16string> callAss) : session(std::move(callAss)) {}
  ~AsyncCtx() {
    // An operation that never finished (abandoned in its off-loop work) leaves its stream out
    // of step: the connection is closed, never pooled.
    if (step != nullptr) session.m_Broken = true;
    EndOperation();
  }
  void EndOperation() noexcept {
    op.reset();
    connect.reset();
    call.reset();
    step = nullptr;
    failure = nullptr;
  }

  detail::Session session;
  std::optional<Operation> op;
  std::unique_ptr<ConnectWork> connect;
  std::optional<core::CallStep> call;
  core::Step* step = nullptr;
  core::Io io;
  bool isConnect = false;
  enum class Wait : uint8_t { None, Socket, Release, OffLoop, Done } wait = Wait::None;
  std::exception_ptr failure;
};

// The core's state is the context itself, so that a completion reaches the session through one
// pointer, not two (with thousands of sessions, each is a cache miss of its own). An abandoned
// operation's worker keeps the old state, and the core goes on with a new one.
struct AsyncCore::State : AsyncCtx {
  using AsyncCtx::AsyncCtx;

  detail::Session& S() { return session; }

  // The step raised: the operation is over with that failure.
  Next Failed(std::exception_ptr e) {
    failure = std::move(e);
    wait = AsyncCtx::Wait::Done;
    return Next{Next::Done, 0, 0};
  }

  // A wait of the driver's own failed with the failure being handled: the step decides.
  Next DriverFailed() {
    AsyncCtx& c = *this;
    try {
      c.io = c.step->Fail(std::current_exception());
    } catch (...) {
      return Failed(std::current_exception());
    }
    return Drive();
  }

  // The limit of the next wait, or raises when the operation is over already.
  int32_t NextLimit() {
    uint32_t ms = 0;
    if (!op->NextWait(ms)) RaiseWaitTimedOut(&*op);
    return LimitOf(ms);
  }

  // Goes on from the step's latest Io to the next thing to wait for.
  Next Drive() {
    AsyncCtx& c = *this;
    for (;;) {
      size_t n = 0;
      switch (c.io.kind) {
        case core::Io::Done:
          c.wait = AsyncCtx::Wait::Done;
          return Next{Next::Done, 0, 0};
        case core::Io::Adopt:
          c.op->SetTimeout(c.io.timeout);
          c.op->Attach(c.io.sock);
          break;
        case core::Io::Drop:
          c.op->Detach();
          c.wait = AsyncCtx::Wait::Release;
          return Next{Next::Release, c.io.sock, 0};
        case core::Io::Work:
        case core::Io::Open:
          try {
            // TIMEOUT bounds the connect's own waits on the worker; the off-loop wait has the
            // limit of the blocking driver's (session/off_thread.h).
            if (c.io.kind == core::Io::Open) c.op->SetTimeout(c.io.timeout);
            const int32_t limit = c.op->OffThreadLimit();
            c.wait = AsyncCtx::Wait::OffLoop;
            return Next{Next::OffLoop, 0, limit};
          } catch (...) {
            return DriverFailed();
          }
        default:
          try {
            // The start of a reply is not there yet: straight to the wait.
            std::optional<size_t> got;
            if (!(c.io.kind == core::Io::Read && c.io.fresh))
              got = PerformNow(S().m_Sock, c.io, &*c.op);
            if (!got.has_value()) {
              c.io.fresh = false;
              const int32_t limit = NextLimit();
              c.wait = AsyncCtx::Wait::Socket;
              if (c.io.kind != core::Io::Read) return Next{Next::Writable, S().m_Sock, limit};
              return Next{Next::Readable, S().m_Sock, limit, c.io.in, c.io.inSize};
            }
            n = *got;
          } catch (...) {
            return DriverFailed();
          }
          break;
      }
      try {
        c.io = c.step->Resume(n);
      } catch (...) {
        return Failed(std::current_exception());
      }
    }
  }

  // Starts the step `c.step`.
  Next Start() {
    try {
      io = step->Resume(0);
    } catch (...) {
      return Failed(std::current_exception());
    }
    return Drive();
  }

  void RefuseIfBusy() const {
    if (step == nullptr && wait != AsyncCtx::Wait::Done) return;
    try {
      throw ClientError(ErrorCode::InvalidArgument, std::u16string(kBusy));
    } catch (...) {
      session.Throw(kCommunicationError);
    }
  }
};

AsyncCore::AsyncCore(std::optional<std::u16string> CallAss)
    : m_State(std::make_shared<State>(std::move(CallAss))) {}

AsyncCore::~AsyncCore() = default;

AsyncCore::Next AsyncCore::StartConnect(TextView Server, int32_t Port, TextView ConStr) {
  m_State->RefuseIfBusy();
  AsyncCtx& c = *m_State;
  detail::Session& s = c.session;
  c.connect = std::make_unique<ConnectWork>();
  c.connect->server = ToUtf16(Server);
  c.connect->constr = ToUtf16(ConStr);
  c.isConnect = true;
  c.failure = nullptr;
  c.op.emplace(s.m_Operation, s.m_ConnectDeadline, 0);
  ConnectWork& w = *c.connect;
  c.step = &w.step.emplace(s, w.server, Port, w.constr);
  return m_State->Start();
}

AsyncCore::Next AsyncCore::StartCall(const ArchiveX& ar, int32_t hdr) {
  m_State->RefuseIfBusy();
  AsyncCtx& c = *m_State;
  detail::Session& s = c.session;
  c.isConnect = false;
  c.failure = nullptr;
  c.op.emplace(s.m_Operation, s.m_CallDeadline, s.m_Timeout);
  c.call.emplace(ar, hdr, s.m_Broken, s.Trace(), false);
  c.step = &*c.call;
  try {
    s.CheckCallable();
    c.op->Attach(s.m_Sock);
  } catch (...) {
    return m_State->Failed(std::current_exception());
  }
  return m_State->Start();
}

AsyncCore::Next AsyncCore::Ready() {
  AsyncCtx& c = *m_State;
  if (c.wait == AsyncCtx::Wait::Release) {
    try {
      c.io = c.step->Resume(0);
    } catch (...) {
      return m_State->Failed(std::current_exception());
    }
  }
  return m_State->Drive();
}

AsyncCore::Next AsyncCore::Received(size_t n, int hostError) {
  AsyncCtx& c = *m_State;
  if (n == 0 || n > c.io.inSize) {
    try {
      if (n != 0) throw ClientError(ErrorCode::Internal, u"A receive overran its buffer");
      if (hostError != 0) platform::SetHostError(hostError);
      RaiseTransferFailed(hostError != 0 ? platform::SOCKET_ERROR : 0, &*c.op);
    } catch (...) {
      return m_State->DriverFailed();
    }
  }
  try {
    c.io = c.step->Resume(n);
  } catch (...) {
    return m_State->Failed(std::current_exception());
  }
  return m_State->Drive();
}

AsyncCore::Next AsyncCore::TimedOut() {
  try {
    RaiseWaitTimedOut(&*m_State->op);
  } catch (...) {
    return m_State->DriverFailed();
  }
}

void AsyncCore::StartOffLoop(std::function<void()> done) {
  std::shared_ptr<State> ctx = m_State;
  RunOffLoop([ctx = std::move(ctx), done = std::move(done)]() mutable {
    AsyncCtx& c = *ctx;
    try {
      if (c.io.kind == core::Io::Open) {
        c.connect->offSock = InternalConnect(c.session.m_CallAss, c.io.host, c.io.port,
                                             c.op->ConnectLimit(), &*c.op);
      } else {
        c.connect->offIo = c.step->Resume(0);
      }
    } catch (...) {
      c.connect->offFailure = std::current_exception();
    }
    // The session's state goes first when the operation was abandoned (the worker holds the
    // last reference): its connection closed, its secrets wiped.
    ctx.reset();
    done();
  });
}

AsyncCore::Next AsyncCore::OffLoopDone() {
  AsyncCtx& c = *m_State;
  ConnectWork& w = *c.connect;
  std::exception_ptr failure = std::exchange(w.offFailure, nullptr);
  if (c.io.kind == core::Io::Open) {
    if (failure != nullptr) {
      try {
        std::rethrow_exception(failure);
      } catch (...) {
        return m_State->DriverFailed();
      }
    }
    try {
      c.op->Attach(w.offSock);
      c.io = c.step->Opened(std::exchange(w.offSock, 0));
    } catch (...) {
      return m_State->Failed(std::current_exception());
    }
    return m_State->Drive();
  }
  if (failure != nullptr) return m_State->Failed(std::move(failure));
  c.io = w.offIo;
  return m_State->Drive();
}

AsyncCore::Next AsyncCore::Abandon() {
  std::shared_ptr<State> old = m_State;
  const bool cancelled = old->op->Cancelled();
  // The worker's connect (if that is what runs) ends promptly; the rest finishes on its own.
  CancelOperation(old->session.m_Operation);
  auto fresh = std::make_shared<State>(old->session.m_CallAss);
  CopySettings(old->session, fresh->session);
  fresh->isConnect = true;
  m_State = std::move(fresh);
  try {
    Operation::RaiseAbandoned(cancelled);
  } catch (...) {
    return m_State->Failed(std::current_exception());
  }
}

void AsyncCore::Cancel() noexcept { CancelOperation(m_State->session.m_Operation); }

bool AsyncCore::Over() const noexcept {
  const AsyncCtx& c = *m_State;
  return c.op.has_value() && c.op->Over();
}

bool AsyncCore::Failed() const noexcept { return m_State->failure != nullptr; }

bool AsyncCore::Running() const noexcept { return m_State->step != nullptr; }

std::optional<ArchiveX> AsyncCore::Finish() {
  AsyncCtx& c = *m_State;
  detail::Session& s = c.session;
  std::exception_ptr failure = std::exchange(c.failure, nullptr);
  std::optional<ArchiveX> reply;
  if (c.connect != nullptr && c.connect->step.has_value())
    reply = std::move(c.connect->step->result());
  if (c.call.has_value()) reply = std::move(c.call->result());
  if (failure == nullptr && c.op.has_value()) {
    try {
      c.op->Finish();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  const bool isConnect = c.isConnect;
  c.wait = AsyncCtx::Wait::None;
  c.EndOperation();
  if (failure == nullptr) return reply;
  if (isConnect) s.AbandonConnect(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const ClientError& e) {
    // The socket has been shut down, or a reply is still owed: the stream is of no further use.
    if (EndsConnection(e.Code()) && s.m_Sock != 0) s.m_Broken = true;
    s.Throw(kCommunicationError);
  } catch (...) {
    s.Throw(kCommunicationError);
  }
}

void AsyncCore::SetConnectDeadline(std::chrono::milliseconds limit) {
  m_State->S().SetConnectDeadline(limit);
}

void AsyncCore::SetCallDeadline(std::chrono::milliseconds limit) {
  m_State->S().SetCallDeadline(limit);
}

void AsyncCore::SetKeepAlive(std::chrono::seconds idle, std::chrono::seconds interval) {
  m_State->S().SetKeepAlive(idle, interval);
}

void AsyncCore::SetTrace(TraceCallback Trace) { m_State->S().m_Trace = std::move(Trace); }

void AsyncCore::Close() noexcept { m_State->S().Close(); }

bool AsyncCore::IsConnected() const noexcept { return m_State->session.IsConnected(); }

SocketHandle AsyncCore::Socket() const noexcept { return m_State->session.m_Sock; }

int8_t AsyncCore::Version() const noexcept { return m_State->session.m_Version; }

const std::optional<std::u16string>& AsyncCore::ServerName() const noexcept {
  return m_State->session.m_ServerName;
}

}  // namespace QuorvelCSC
