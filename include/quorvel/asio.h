// AsyncClient: a session with a Quorvel server as an Asio I/O object. It runs the very protocol
// steps that Client runs, but waits on the Asio executor it was given instead of blocking its
// thread, so a few threads serve many sessions:
//
//   asio::awaitable<void> Run(QuorvelCSC::AsyncClient& client, const QuorvelCSC::ArchiveX& rq) {
//     co_await client.AsyncConnect("db1", 4711, "[;];AUTHENTICATION=None", asio::use_awaitable);
//     std::optional<QuorvelCSC::ArchiveX> reply =
//         co_await client.AsyncCall(rq, 42, asio::use_awaitable);
//   }
//
// Every operation completes with `void(std::exception_ptr, std::optional<ArchiveX>)`: with
// asio::use_awaitable it returns the reply or throws the ClientError that Client would
// (the same code, number, and message under the calling component rule); callbacks and
// asio::use_future work as well. Each operation may be cancelled through Asio's per-operation
// cancellation (its handler's cancellation slot, which asio::experimental::awaitable_operators
// and asio::bind_cancellation_slot use): it then ends with ErrorCode::Cancelled and leaves the
// session as Client::Cancel does (a cancelled call leaves it broken, a cancelled connect closed).
//
// What never runs on the executor's threads: a security-package call that may wait on the
// network (acquiring Kerberos credentials with a password talks to the KDC), and the name lookup
// and connect of a new connection. Those run on the library's own worker threads; a deadline or
// cancel ends the operation without waiting for them (the work finishes in the background, its
// result dropped, its secrets wiped). Everything else (the token exchange's frames, the pool's
// reset exchange, calls) waits on the executor.
//
// Threads and strands: an AsyncClient is used by one strand at a time (one operation at a time;
// a second one started meanwhile fails with ErrorCode::InvalidArgument). Its own handlers run on
// a strand of its own over the executor, so sessions on one io_context may run on however many
// threads run it. An executor that already runs one handler at a time needs no such strand: a
// strand given as the executor serves as the client's own, and QuorvelCSC::SerialExecutor says
// so of any other (an io_context that one thread runs), which saves each wait a pass through a
// strand's queue. Trace callbacks may run on the executor's threads or the library's workers.
// Idle connections go to the process-wide pool that Client uses too, under the same identity
// keys.
//
// Building: this is the only header of the library that includes Asio; the library itself holds
// no Asio type (quorvel/async_core.h), so it serves any copy of Asio. It is written for
// standalone Asio 1.22 or later (Debian: libasio-dev), found as <asio.hpp> with ASIO_STANDALONE.
// A Boost.Asio user includes it with QUORVEL_BOOST_ASIO defined (before the include, or on the
// command line): it then includes <boost/asio.hpp> and uses boost::asio.
//
// fork(): as Client's (quorvel/client.h); an io_context itself needs notify_fork in the child.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#if defined(QUORVEL_BOOST_ASIO)
#include <boost/asio.hpp>
#include <boost/version.hpp>
#if BOOST_VERSION < 107800
#error "quorvel/asio.h needs Boost 1.78 or later (the Boost release with Asio 1.22)"
#endif
#else
#include <asio.hpp>
#if ASIO_VERSION < 102200
#error "quorvel/asio.h needs Asio 1.22 or later"
#endif
#endif

#include "quorvel/archive.h"
#include "quorvel/async_core.h"
#include "quorvel/client_error.h"
#include "quorvel/text.h"
#include "quorvel/trace.h"

namespace QuorvelCSC {

#if defined(QUORVEL_BOOST_ASIO)
namespace net = ::boost::asio;
using NetErrorCode = ::boost::system::error_code;
#else
// The Asio this header was compiled against (standalone Asio, or Boost.Asio).
namespace net = ::asio;
// The error code type of that Asio.
using NetErrorCode = ::asio::error_code;
#endif

// The completion signature of every AsyncClient operation.
using AsyncSignature = void(std::exception_ptr, std::optional<ArchiveX>);

namespace detail {

// The session's socket as Asio sees it. A socket rather than a plain descriptor: its receive
// tells the reactor when it found the socket drained, so the next wait needs no re-arming.
using Waitable = net::ip::tcp::socket;

// Overwrites a copy of a secret before its memory goes.
inline void WipeText(std::u16string& s) noexcept {
  volatile char16_t* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
}

// A copy of a secret text, wiped however it goes: used, refused with its operation, or dropped
// unstarted with an io_context that never ran it. Move-only, so that no copy escapes the wipe.
struct SecretText {
  explicit SecretText(std::u16string t) noexcept : text(std::move(t)) {}
  SecretText(SecretText&& other) noexcept : text(std::move(other.text)) {}
  SecretText& operator=(SecretText&&) = delete;
  ~SecretText() { WipeText(text); }
  std::u16string text;
};

// The handler of the running operation, its type erased. Its memory comes from Asio's
// recycling allocator (the running thread's cache of small blocks), so an operation allocates
// nothing once a thread has run a few.
struct Completion {
  // Hands the result to the handler and frees the completion. `atOnce`: the operation ended
  // inside the function that started it, so the handler runs as if by post, never in there.
  virtual void Complete(std::exception_ptr failure, std::optional<ArchiveX> reply, bool atOnce) = 0;
  // Frees the completion, its handler never called (the client's state goes first).
  virtual void Destroy() noexcept = 0;

 protected:
  ~Completion() = default;
};

struct DestroyCompletion {
  void operator()(Completion* c) const noexcept { c->Destroy(); }
};
using CompletionPtr = std::unique_ptr<Completion, DestroyCompletion>;

// Stands in for the work guard where the handler's executor is the client's own.
template <class Executor>
struct NoWorkGuard {
  explicit NoWorkGuard(const Executor&) noexcept {}
};

// `Tracked`: the completion holds outstanding work on the handler's executor while the
// operation runs. Only needed when that is not the client's own executor: the client's waits (a
// receive, a timer, a posted handler, the off-loop guard) keep its context running until the
// operation completes, as an I/O object's waits do, and a guard there would cost every call two
// more copies of a type-erased executor.
template <class Handler, bool Tracked>
struct CompletionOf final : Completion {
  using Executor = net::associated_executor_t<Handler, net::any_io_executor>;
  using Allocator = net::recycling_allocator<CompletionOf>;
  using Work =
      std::conditional_t<Tracked, net::executor_work_guard<Executor>, NoWorkGuard<Executor>>;

  static CompletionPtr Make(Handler&& h, Executor ex) {
    Allocator alloc;
    CompletionOf* p = alloc.allocate(1);
    try {
      new (p) CompletionOf(std::move(h), std::move(ex));
    } catch (...) {
      alloc.deallocate(p, 1);
      throw;
    }
    return CompletionPtr(p);
  }
  void Complete(std::exception_ptr failure, std::optional<ArchiveX> reply, bool atOnce) override {
    auto slot = net::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    Executor ex = std::move(executor);
    [[maybe_unused]] Work w = std::move(work);
    Handler h = std::move(handler);
    // Freed before the handler runs, so that it may start the next operation in its place.
    Destroy();
    auto run = [h = std::move(h), failure, r = std::move(reply)]() mutable {
      std::move(h)(failure, std::move(r));
    };
    if (atOnce) {
      net::post(ex, std::move(run));
    } else {
      net::dispatch(ex, std::move(run));
    }
  }
  void Destroy() noexcept override {
    this->~CompletionOf();
    Allocator().deallocate(this, 1);
  }

  Handler handler;
  Executor executor;
  Work work;

 private:
  CompletionOf(Handler&& h, Executor ex)
      : handler(std::move(h)), executor(std::move(ex)), work(executor) {}
  ~CompletionOf() = default;
};

// The completion of `handler`, for a client on `own`.
template <class Handler>
CompletionPtr MakeCompletion(Handler&& handler, const net::any_io_executor& own) {
  using H = std::decay_t<Handler>;
  using Executor = net::associated_executor_t<H, net::any_io_executor>;
  Executor ex = net::get_associated_executor(handler, own);
  if constexpr (std::is_same_v<Executor, net::any_io_executor>) {
    if (ex == own) return CompletionOf<H, false>::Make(std::move(handler), std::move(ex));
  }
  return CompletionOf<H, true>::Make(std::move(handler), std::move(ex));
}

// Whether `ex` runs one handler at a time by itself: a strand. By the target's type, which
// Asio 1.22's target<T>() does not check; without type information, never.
inline bool IsStrand(const net::any_io_executor& ex) noexcept {
#if defined(ASIO_NO_TYPEID) || defined(BOOST_ASIO_NO_TYPEID)
  static_cast<void>(ex);
  return false;
#else
  return ex.target_type() == typeid(net::strand<net::io_context::executor_type>) ||
         ex.target_type() == typeid(net::strand<net::any_io_executor>);
#endif
}

// Whether the worker of an off-loop wait may still post its end to the strand.
struct OffLoopGate {
  std::mutex mutex;
  bool open = true;
};

// An AsyncClient's state, shared with its pending handlers.
struct DriverState : std::enable_shared_from_this<DriverState> {
  DriverState(const net::any_io_executor& ex, bool isSerial, std::optional<std::u16string> callAss)
      : executor(ex),
        serial(isSerial || IsStrand(ex) ? ex : net::any_io_executor(net::make_strand(ex))),
        waitable(serial),
        core(std::move(callAss)) {}
  ~DriverState() { Release(); }

  net::any_io_executor executor;
  // Where the client's handlers run, one at a time: a strand of its own over `executor`, or
  // `executor` itself when that runs one handler at a time already.
  net::any_io_executor serial;
  // Made when a wait first has a limit: a session without deadlines or TIMEOUT never needs one.
  std::unique_ptr<net::steady_timer> timer;
  Waitable waitable;
  SocketHandle assigned = 0;
  AsyncCore core;
  CompletionPtr completion;
  // Counts operations and waits, so a late timer or cancel of an earlier one does nothing.
  uint64_t op = 0;
  uint64_t wait = 0;
  bool timedOut = false;
  AsyncCore::Next::Kind kind = AsyncCore::Next::Done;
  bool timerArmed = false;
  std::shared_ptr<OffLoopGate> gate;
  // Keeps the executor's context running while the worker works (held only then: it is the
  // size of two executors).
  std::unique_ptr<net::executor_work_guard<net::any_io_executor>> offLoopWork;
  // Operations started and not yet completed, their starts possibly not yet run on the strand:
  // the one count the application's threads may read (the AsyncClient's destructor).
  std::atomic<uint32_t> pending{0};

  void Release() noexcept {
    if (assigned == 0) return;
    // Asio's waits make the socket non-blocking; whoever uses it next (a blocking Client taking
    // it from the pool) expects it blocking, as the connector made it.
    NetErrorCode ec;
    waitable.native_non_blocking(false, ec);
    waitable.release(ec);
    assigned = 0;
  }
  void Assign(SocketHandle sock) {
    if (assigned == sock) return;
    Release();
    // The protocol only names the family Asio would report for the socket's own endpoints,
    // which nothing here asks for; receives and waits are the same for either.
    NetErrorCode ec;
    waitable.assign(net::ip::tcp::v4(), static_cast<Waitable::native_handle_type>(sock), ec);
    if (!ec) assigned = sock;
  }
  void CloseGate() {
    if (gate == nullptr) return;
    {
      const std::lock_guard<std::mutex> lock(gate->mutex);
      gate->open = false;
    }
    gate = nullptr;
    offLoopWork.reset();
  }
  void ArmTimer(int32_t ms) {
    if (ms <= 0) return;
    if (timer == nullptr) timer = std::make_unique<net::steady_timer>(serial);
    timerArmed = true;
    timer->expires_after(std::chrono::milliseconds(ms));
    timer->async_wait([self = shared_from_this(), w = wait](const NetErrorCode& ec) {
      if (ec || w != self->wait) return;
      self->OnLimit();
    });
  }
  void StopTimer() {
    if (!std::exchange(timerArmed, false)) return;
    timer->cancel();
  }
  void OnLimit() {
    if (kind == AsyncCore::Next::OffLoop) {
      CloseGate();
      Release();
      ++wait;
      Handle(core.Abandon());
      return;
    }
    timedOut = true;
    NetErrorCode ec;
    waitable.cancel(ec);
  }
  void OnCancel(uint64_t forOp) {
    if (forOp != op || completion == nullptr) return;
    core.Cancel();
    // A socket wait ends by itself (the socket has been shut down); an off-loop one is left.
    if (kind == AsyncCore::Next::OffLoop) OnLimit();
  }
  // Goes on with what the core waits for next.
  void Handle(AsyncCore::Next next) {
    kind = next.kind;
    const uint64_t w = ++wait;
    switch (next.kind) {
      case AsyncCore::Next::Readable:
      case AsyncCore::Next::Writable: {
        Assign(next.sock);
        timedOut = false;
        ArmTimer(next.limitMs);
        if (next.kind == AsyncCore::Next::Readable && next.inSize > 0) {
          // Received as the wait ends, into the core's own room: a reactor's wait alone would
          // re-arm the socket in the kernel every time, a receive does not.
          waitable.async_read_some(
              net::buffer(next.in, next.inSize),
              [self = shared_from_this(), w](const NetErrorCode& ec, size_t n) {
                if (w != self->wait) return;
                self->StopTimer();
                if (self->timedOut) {
                  self->Handle(self->core.TimedOut());
                  return;
                }
                // The end of the stream is the peer's close, as a receive of 0 bytes says.
                const int error = ec && ec != net::error::eof ? ec.value() : 0;
                self->Handle(self->core.Received(ec ? 0 : n, error));
              });
          return;
        }
        waitable.async_wait(
            next.kind == AsyncCore::Next::Readable ? Waitable::wait_read : Waitable::wait_write,
            [self = shared_from_this(), w](const NetErrorCode&) {
              if (w != self->wait) return;
              self->StopTimer();
              self->Handle(self->timedOut ? self->core.TimedOut() : self->core.Ready());
            });
        return;
      }
      case AsyncCore::Next::Release:
        Release();
        Handle(core.Ready());
        return;
      case AsyncCore::Next::OffLoop: {
        gate = std::make_shared<OffLoopGate>();
        offLoopWork = std::make_unique<net::executor_work_guard<net::any_io_executor>>(executor);
        ArmTimer(next.limitMs);
        // The worker holds the state only weakly: an abandoned wait's worker may finish long
        // after the client and its io_context are gone, and must not be the one to destroy the
        // state's I/O objects (their services would be gone with the io_context). While the
        // gate is open, the state it locks goes to the strand with the posted handler.
        core.StartOffLoop([weak = weak_from_this(), g = gate, w] {
          const std::lock_guard<std::mutex> lock(g->mutex);
          if (!g->open) return;
          std::shared_ptr<DriverState> self = weak.lock();
          if (self == nullptr) return;
          const net::any_io_executor to = self->serial;
          net::post(to, [self = std::move(self), w] {
            if (w != self->wait) return;
            self->CloseGate();
            self->StopTimer();
            self->Handle(self->core.OffLoopDone());
          });
        });
        if (core.Over()) OnLimit();
        return;
      }
      case AsyncCore::Next::Done:
        Finish();
        return;
    }
  }
  void Finish() {
    if (core.Failed()) Release();
    std::exception_ptr failure;
    std::optional<ArchiveX> reply;
    try {
      reply = core.Finish();
    } catch (...) {
      failure = std::current_exception();
    }
    ++op;
    CompletionPtr c = std::move(completion);
    pending.fetch_sub(1, std::memory_order_release);
    c.release()->Complete(failure, std::move(reply), StartingHere());
  }
  // The client whose operation this thread is starting (inside Launch): an operation that ends
  // before its start returns (refused, or failed before its first wait) must not run its
  // handler in there, or a handler that starts the next one would recurse.
  static inline thread_local const DriverState* t_Starting = nullptr;
  bool StartingHere() const noexcept { return t_Starting == this; }
  struct Starting {
    explicit Starting(const DriverState* s) noexcept : outer(std::exchange(t_Starting, s)) {}
    ~Starting() { t_Starting = outer; }
    Starting(const Starting&) = delete;
    Starting& operator=(const Starting&) = delete;
    const DriverState* outer;
  };
  // Starts an operation with `handler`: `start` runs on the strand and gives the first Next.
  template <class Handler, class Start>
  void Launch(Handler&& handler, Start&& start) {
    auto slot = net::get_associated_cancellation_slot(handler);
    CompletionPtr c = MakeCompletion(std::move(handler), executor);
    pending.fetch_add(1, std::memory_order_relaxed);
    // The start runs here when this thread is on the client's executor already, else later.
    const Starting starting(this);
    net::dispatch(serial, [self = shared_from_this(), c = std::move(c), slot,
                           start = std::forward<Start>(start)]() mutable {
      if (self->completion != nullptr) {
        // One operation at a time: the core refuses the second one as Client's state would.
        std::exception_ptr failure;
        try {
          start(true);
        } catch (...) {
          failure = std::current_exception();
        }
        self->pending.fetch_sub(1, std::memory_order_release);
        c.release()->Complete(failure, std::nullopt, self->StartingHere());
        return;
      }
      self->completion = std::move(c);
      const uint64_t forOp = self->op;
      if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<DriverState>(self), forOp](net::cancellation_type t) {
          if (t == net::cancellation_type::none) return;
          if (auto s = weak.lock()) {
            net::post(s->serial, [s, forOp] { s->OnCancel(forOp); });
          }
        });
      }
      AsyncCore::Next next;
      try {
        next = start(false);
      } catch (...) {
        CompletionPtr failed = std::move(self->completion);
        self->pending.fetch_sub(1, std::memory_order_release);
        failed.release()->Complete(std::current_exception(), std::nullopt, self->StartingHere());
        return;
      }
      self->Handle(next);
    });
  }
};

}  // namespace detail

// Tells an AsyncClient that its executor runs one handler at a time (an io_context that one
// thread runs), so that the client makes no strand of its own (see the top of this header).
// With an executor that runs handlers on several threads at once, the client's state would race.
struct SerialExecutor_t {
  explicit SerialExecutor_t() = default;
};
// See SerialExecutor_t.
inline constexpr SerialExecutor_t SerialExecutor{};

// One session with a server on an Asio executor (see the top of this header). Movable; not
// copyable.
class AsyncClient {
 public:
  // The executor type the client's waits run on.
  using executor_type = net::any_io_executor;

  // A client whose waits run on `Executor`, for the calling component `CallAss` (see Client):
  // it decides whether failures show the library's detailed messages. Sends nothing.
  AsyncClient(const executor_type& Executor, TextView CallAss)
      : m_State(std::make_shared<detail::DriverState>(Executor, false, ToUtf16(CallAss))) {}
  // The same on an executor that runs one handler at a time (see SerialExecutor_t).
  AsyncClient(const executor_type& Executor, TextView CallAss, SerialExecutor_t)
      : m_State(std::make_shared<detail::DriverState>(Executor, true, ToUtf16(CallAss))) {}
  // Moving hands the session over whole; the moved-from client holds none and may only be
  // destroyed or assigned to.
  AsyncClient(AsyncClient&& other) noexcept = default;
  AsyncClient& operator=(AsyncClient&& other) noexcept {
    if (this != &other) {
      Leave();
      m_State = std::move(other.m_State);
    }
    return *this;
  }
  AsyncClient(const AsyncClient&) = delete;
  AsyncClient& operator=(const AsyncClient&) = delete;
  // Closes the session (see Close); an operation still running is cancelled and completes.
  ~AsyncClient() { Leave(); }

  // The executor the client was constructed with.
  executor_type get_executor() const noexcept { return m_State->executor; }

  // Connect (see Client::Connect), asynchronously. The texts are copied at once. Completes with
  // the authentication reply archive, or none.
  template <class Token>
  auto AsyncConnect(TextView Server, int32_t Port, TextView ConStr, Token&& token) {
    return net::async_initiate<Token, AsyncSignature>(
        [](auto handler, std::shared_ptr<detail::DriverState> s, std::u16string server,
           int32_t port, detail::SecretText constr) {
          s->Launch(std::move(handler),
                    [s, server = std::move(server), port, constr = std::move(constr)](bool) {
                      return s->core.StartConnect(server, port, constr.text);
                    });
        },
        token, m_State, ToUtf16(Server), Port, detail::SecretText(ToUtf16(ConStr)));
  }

  // Call (see Client::Call), asynchronously. `ar` must stay alive and unchanged until the
  // operation completes. Completes with the reply archive, or none for an empty reply.
  template <class Token>
  auto AsyncCall(const ArchiveX& ar, int32_t hdr, Token&& token) {
    return net::async_initiate<Token, AsyncSignature>(
        [](auto handler, std::shared_ptr<detail::DriverState> s, const ArchiveX* request,
           int32_t type) {
          s->Launch(std::move(handler),
                    [s, request, type](bool) { return s->core.StartCall(*request, type); });
        },
        token, m_State, &ar, hdr);
  }

  // As on Client; they apply to the next operation. Call them from the client's strand, with no
  // operation running.
  void SetConnectDeadline(std::chrono::milliseconds limit) {
    m_State->core.SetConnectDeadline(limit);
  }
  // See SetConnectDeadline.
  void SetCallDeadline(std::chrono::milliseconds limit) { m_State->core.SetCallDeadline(limit); }
  // See Client::SetKeepAlive.
  void SetKeepAlive(std::chrono::seconds idle,
                    std::chrono::seconds interval = std::chrono::seconds(0)) {
    m_State->core.SetKeepAlive(idle, interval);
  }
  // See Client::SetTrace. The callback may run on the executor's threads or on the library's
  // workers (during the token exchange), one at a time.
  void SetTrace(TraceCallback Trace) { m_State->core.SetTrace(std::move(Trace)); }

  // Ends the session as Client::Close does (the connection back to the pool, or closed). Call
  // it with no operation running; it does nothing when the session is not open.
  void Close() noexcept {
    if (m_State == nullptr) return;
    m_State->Release();
    m_State->core.Close();
  }
  // True from a successful AsyncConnect until Close or a failure that breaks the connection.
  bool IsConnected() const noexcept { return m_State != nullptr && m_State->core.IsConnected(); }
  // The server's protocol version from the last information exchange; 0 until known.
  int8_t Version() const noexcept { return m_State->core.Version(); }
  // The server's own name from the last information exchange, or none.
  const std::optional<std::u16string>& ServerName() const noexcept {
    return m_State->core.ServerName();
  }

 private:
  // Lets the session go, as the destructor does.
  void Leave() noexcept {
    if (m_State == nullptr) return;
    if (m_State->pending.load(std::memory_order_acquire) == 0) {
      Close();
      return;
    }
    // An operation runs, or its start waits for the strand: only there is it known which, and
    // only there may the session be touched while it runs.
    auto s = m_State;
    net::post(s->serial, [s] {
      if (s->completion != nullptr) {
        s->OnCancel(s->op);
      } else {
        s->Release();
        s->core.Close();
      }
    });
  }

  // Every piece of state is behind this pointer, shared with the handlers still pending.
  std::shared_ptr<detail::DriverState> m_State;
};

}  // namespace QuorvelCSC
