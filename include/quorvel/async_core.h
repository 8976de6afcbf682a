// AsyncCore: the library's asynchronous session, free of any event loop. It runs the very steps
// of a session that Client runs (connect, authenticate, call), but instead of waiting it says
// what it waits for next: a socket to become readable or writable (within a limit), or a piece
// of work that may block (a security-package call that talks to a KDC, a name lookup and
// connect), which it runs on the library's own worker threads, never the caller's. An event loop
// adapter resumes it when the wait is over. quorvel/asio.h is such an adapter; applications use
// that (AsyncClient), not this class, which is its plumbing.
//
// The library's ABI holds no type of any event loop: this class speaks in sockets, milliseconds
// and std::function, so one build of the library serves standalone Asio and Boost.Asio alike,
// whichever an application compiles quorvel/asio.h against.
//
// Thread safety: used by one thread at a time (the adapter's strand), but for Cancel, which any
// thread may call, and the `done` function of StartOffLoop, which runs on a worker thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/export.h"
#include "quorvel/socket_handle.h"
#include "quorvel/text.h"
#include "quorvel/trace.h"

namespace QuorvelCSC {

class ArchiveX;

// The asynchronous session an event-loop adapter drives (see the top of this header).
class QUORVEL_EXPORT AsyncCore {
 public:
  // What the operation waits for next.
  struct Next {
    // The kinds of wait.
    enum Kind : uint8_t {
      // `sock` readable (data, the peer's close or a failure is there), then Ready().
      Readable,
      // `sock` writable, then Ready().
      Writable,
      // Work that may block: StartOffLoop, then OffLoopDone() once its `done` has run.
      OffLoop,
      // Stop waiting on `sock` (the operation closes or hands it on next), then Ready().
      Release,
      // The operation is over: Finish() gives its result.
      Done,
    };
    // Which wait.
    Kind kind = Done;
    // Readable, Writable and Release: the socket.
    SocketHandle sock = 0;
    // Readable, Writable and OffLoop: the wait's limit in milliseconds (0: none). When it runs
    // out, TimedOut() (Readable, Writable) or Abandon() (OffLoop).
    int32_t limitMs = 0;
    // Readable: room for the `inSize` bytes the core reads next, at `in`. An adapter whose loop
    // receives as it waits (a completion port; a reactor's read, which costs no re-arming of
    // the wait) may receive into it itself and call Received instead of Ready.
    uint8_t* in = nullptr;
    // Readable: how many bytes the room at `in` holds.
    size_t inSize = 0;
  };

  // A session for the calling component `CallAss` (see Client).
  explicit AsyncCore(std::optional<std::u16string> CallAss);
  ~AsyncCore();
  AsyncCore(const AsyncCore&) = delete;
  AsyncCore& operator=(const AsyncCore&) = delete;

  // Starts Connect (see Client::Connect); the texts are copied (the copies wiped at the end).
  Next StartConnect(TextView Server, int32_t Port, TextView ConStr);
  // Starts Call (see Client::Call). `ar` must stay alive and unchanged until Finish.
  Next StartCall(const ArchiveX& ar, int32_t hdr);
  // The socket of a Readable or Writable wait may be ready, or a Release has been done.
  Next Ready();
  // The adapter received into a Readable wait's room itself: `n` bytes came (1 up to inSize),
  // or, with n = 0, none because the peer closed the connection (`hostError` 0) or the receive
  // failed with `hostError`, the host's error number (an errno; on Windows a Winsock number).
  Next Received(size_t n, int hostError);
  // The limit of a Readable or Writable wait ran out first.
  Next TimedOut();
  // Runs the work an OffLoop asked for on one of the library's worker threads, then calls
  // `done` there. `done` is called exactly once, also when the operation was abandoned meanwhile.
  void StartOffLoop(std::function<void()> done);
  // The work of StartOffLoop is done (its `done` has run).
  Next OffLoopDone();
  // Ends an operation in its OffLoop wait at once (cancelled, or its limit ran out): the work
  // goes on in the background with the session's old state, whose result it then drops and
  // whose secrets it wipes; this session is closed. Release the socket before (it will be
  // closed on the worker).
  Next Abandon();
  // Cancels the running operation (see Client::Cancel): its socket is shut down, so its wait
  // ends; the adapter then resumes as usual and the operation ends with ErrorCode::Cancelled.
  // Safe from any thread; never raises.
  void Cancel() noexcept;
  // True when the operation is over after Cancel or its deadline (an OffLoop wait is then to be
  // abandoned).
  bool Over() const noexcept;
  // True once a Done operation failed (release its socket before Finish).
  bool Failed() const noexcept;
  // After Done: the reply, or raises the failure as Client would.
  std::optional<ArchiveX> Finish();
  // True while an operation runs.
  bool Running() const noexcept;

  // As on Client.
  void SetConnectDeadline(std::chrono::milliseconds limit);
  void SetCallDeadline(std::chrono::milliseconds limit);
  void SetKeepAlive(std::chrono::seconds idle, std::chrono::seconds interval);
  void SetTrace(TraceCallback Trace);
  // Closes the session (see Client::Close). Release its socket first.
  void Close() noexcept;
  // As Client::IsConnected.
  bool IsConnected() const noexcept;
  // The socket of the open session (0: none).
  SocketHandle Socket() const noexcept;
  // As Client::Version.
  int8_t Version() const noexcept;
  // As Client::ServerName.
  const std::optional<std::u16string>& ServerName() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> m_State;
};

}  // namespace QuorvelCSC
