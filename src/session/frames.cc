#include "session/frames.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <span>

#include "archive/archive_access.h"
#include "base/byte_block.h"
#include "base/input_limits.h"
#include "base/little_endian.h"
#include "platform/socket.h"
#include "quorvel/client_error.h"
#include "session/blocking.h"
#include "session/errors.h"
#include "session/operation.h"
#include "session/steps.h"

namespace QuorvelCSC {
namespace {

// A receive that returned `r` (0 or less) before the bytes the frame needs had come: the peer
// closed (0), the receive limit ran out, or the connection failed; or a send that failed
// (SOCKET_ERROR).
// A failure inside a Connect or Call that was cancelled or ran out of time is reported as that.
[[noreturn]] void FailTransfer(int r, const Operation* op) {
  if (r == 0) {
    RaiseIfEnded(op, false);
    throw ClientError(ErrorCode::ConnectionLost, std::u16string(kCommunicationError));
  }
  const PlatformFailure failure = LastSocketFailure();
  RaiseIfEnded(op, failure.number == platform::WSAETIMEDOUT);
  throw ClientError(
      failure.number == platform::WSAETIMEDOUT ? ErrorCode::Timeout : ErrorCode::ConnectionLost,
      std::u16string(kCommunicationError), failure);
}

// One receive of up to `len` bytes, as platform::recv counts it. Outside an operation (the
// pool, tests), and inside one without a deadline, it blocks under the socket's own limit. Inside
// one with a deadline it waits with poll() under the operation's limits (Operation::Wait);
// `waitFirst` says that nothing is likely there yet (the start of a reply, right after the
// request went), so the wait comes before the receive rather than after a receive that would
// only find nothing.
int Receive(SocketHandle sock, uint8_t* buf, int len, const Operation* op, bool waitFirst) {
  if (op == nullptr || !op->Polls()) {
    if (op != nullptr && op->Cancelled()) return platform::SOCKET_ERROR;
    return platform::recv(sock, buf, len, 0);
  }
  for (bool wait = waitFirst;; wait = true) {
    if (wait && !op->Wait(sock, platform::kWaitRead)) return platform::SOCKET_ERROR;
    const int r = platform::recv(sock, buf, len, platform::kMsgNoWait);
    // Readiness that finds nothing after all (a spurious wake-up) waits again.
    if (r >= 0 || platform::WSAGetLastError() != platform::WSAEWOULDBLOCK) return r;
  }
}

// Sends the buffers whole: in one gather write, or under a deadline what the socket takes at
// once and a wait under the operation's limits whenever it takes no more. False when the send
// failed (part of it may have gone out), or, with nothing sent, when the operation is over.
bool SendBuffers(SocketHandle sock, platform::WSABUF* buffers, uint32_t count,
                 const Operation* op) noexcept {
  uint32_t sent = 0;
  if (op != nullptr && op->Over()) return false;
  // The socket layer finishes short writes itself, so anything but success means the frame did
  // not go out whole.
  if (op == nullptr || !op->Polls()) return platform::WSASend(sock, buffers, count, &sent, 0) == 0;
  size_t first = 0;
  for (;;) {
    if (platform::WSASend(sock, buffers + first, static_cast<uint32_t>(count - first), &sent,
                          platform::kMsgNoWait) == 0) {
      for (; first < count && sent >= buffers[first].len; ++first) sent -= buffers[first].len;
      if (first == count) return true;
      buffers[first].buf = static_cast<const uint8_t*>(buffers[first].buf) + sent;
      buffers[first].len -= sent;
    } else if (platform::WSAGetLastError() != platform::WSAEWOULDBLOCK) {
      return false;
    }
    if (!op->Wait(sock, platform::kWaitWrite)) return false;
  }
}

// Reads one frame, or part of one, with a FrameReader (RecvFrame, RecvHeader, RecvPayload).
class ReadStep final : public core::Step {
 public:
  ReadStep(bool& broken, uint32_t maxLen, const TraceCallback* trace, bool redact,
           core::FrameReader::Mode mode, uint32_t payloadLen = 0) noexcept
      : m_Reader(broken, maxLen, trace, redact, mode), m_PayloadLen(payloadLen), m_Mode(mode) {}
  core::Io Resume(size_t n) override {
    if (m_Started) return m_Reader.Received(n);
    m_Started = true;
    if (m_Mode == core::FrameReader::Mode::Payload) return m_Reader.StartPayload(m_PayloadLen);
    return m_Reader.Start(true);
  }
  core::FrameReader& reader() noexcept { return m_Reader; }

 private:
  core::FrameReader m_Reader;
  uint32_t m_PayloadLen;
  core::FrameReader::Mode m_Mode;
  bool m_Started = false;
};

}  // namespace

void ClientHeader::Encode(uint8_t* dst) const noexcept {
  dst[0] = static_cast<uint8_t>(type);
  dst[1] = dst[2] = dst[3] = 0;
  EncodeFixed32(dst + 4, size);
}

ClientHeader ClientHeader::Decode(const uint8_t* src) noexcept {
  ClientHeader h(static_cast<int8_t>(src[0]), DecodeFixed32(src + 4));
  std::copy(src + 1, src + 4, h.reserved);
  return h;
}

bool Send(SocketHandle sock, int8_t type, const uint8_t* buf, int32_t len,
          const Operation* op) noexcept {
  uint8_t header[ClientHeader::kSize];
  ClientHeader(type, static_cast<uint32_t>(len)).Encode(header);
  platform::WSABUF buffers[2] = {
      {static_cast<uint32_t>(ClientHeader::kSize), header},
      {static_cast<uint32_t>(len), buf},
  };
  return SendBuffers(sock, buffers, 2, op);
}

size_t Perform(SocketHandle sock, const core::Io& io, const Operation* op) {
  switch (io.kind) {
    case core::Io::Write: {
      platform::WSABUF buffers[2];
      for (uint8_t i = 0; i < io.outCount; ++i) {
        buffers[i] = {static_cast<uint32_t>(io.out[i].size), io.out[i].data};
      }
      if (!SendBuffers(sock, buffers, io.outCount, op)) FailTransfer(platform::SOCKET_ERROR, op);
      return 0;
    }
    case core::Io::Read: {
      const int want = static_cast<int>(std::min<size_t>(io.inSize, INT32_MAX));
      const int r = Receive(sock, io.in, want, op, io.fresh);
      if (r <= 0) FailTransfer(r, op);
      return static_cast<size_t>(r);
    }
    case core::Io::Work:
      return 0;
    default:
      throw ClientError(ErrorCode::Internal, u"A step asked the frame layer for a connection");
  }
}

std::optional<size_t> PerformNow(SocketHandle sock, core::Io& io, const Operation* op) {
  if (io.kind == core::Io::Read) {
    const int want = static_cast<int>(std::min<size_t>(io.inSize, INT32_MAX));
    const int r = platform::recv(sock, io.in, want, platform::kMsgNoWait);
    if (r > 0) return static_cast<size_t>(r);
    if (r < 0 && platform::WSAGetLastError() == platform::WSAEWOULDBLOCK) return std::nullopt;
    FailTransfer(r, op);
  }
  if (io.kind != core::Io::Write) return 0;
  platform::WSABUF buffers[2];
  uint32_t count = 0;
  for (uint8_t i = 0; i < io.outCount; ++i) {
    if (io.out[i].size == 0) continue;
    buffers[count++] = {static_cast<uint32_t>(io.out[i].size), io.out[i].data};
  }
  if (count == 0) return 0;
  uint32_t sent = 0;
  if (platform::WSASend(sock, buffers, count, &sent, platform::kMsgNoWait) != 0) {
    if (platform::WSAGetLastError() == platform::WSAEWOULDBLOCK) return std::nullopt;
    FailTransfer(platform::SOCKET_ERROR, op);
  }
  // What went comes off the front of the buffers; an empty buffer stays as a placeholder.
  for (uint8_t i = 0; i < io.outCount && sent > 0; ++i) {
    const size_t take = std::min<size_t>(sent, io.out[i].size);
    io.out[i].data += take;
    io.out[i].size -= take;
    sent -= static_cast<uint32_t>(take);
  }
  for (uint8_t i = 0; i < io.outCount; ++i) {
    if (io.out[i].size != 0) return std::nullopt;
  }
  return 0;
}

void RaiseTransferFailed(int r, const Operation* op) { FailTransfer(r, op); }

void RaiseWaitTimedOut(const Operation* op) {
  platform::WSASetLastError(platform::WSAETIMEDOUT);
  FailTransfer(platform::SOCKET_ERROR, op);
}

void Run(core::Step& step, SocketHandle sock, const Operation* op) {
  core::Io io = step.Resume(0);
  while (io.kind != core::Io::Done) {
    size_t n = 0;
    try {
      n = Perform(sock, io, op);
    } catch (...) {
      io = step.Fail(std::current_exception());
      continue;
    }
    io = step.Resume(n);
  }
}

void RecvHeader(SocketHandle sock, ClientHeader& hdr, const Operation* op) {
  bool broken = false;
  ReadStep step(broken, INT32_MAX, nullptr, false, core::FrameReader::Mode::HeaderOnly);
  Run(step, sock, op);
  hdr = step.reader().header();
}

ByteBlock RecvPayload(SocketHandle sock, uint32_t len, const Operation* op) {
  bool broken = false;
  ReadStep step(broken, INT32_MAX, nullptr, false, core::FrameReader::Mode::Payload, len);
  Run(step, sock, op);
  return std::move(step.reader().payload());
}

std::vector<uint8_t> Recv(SocketHandle sock, uint32_t len, const Operation* op) {
  const ByteBlock payload = RecvPayload(sock, len, op);
  return std::vector<uint8_t>(payload.data(), payload.data() + payload.size());
}

ByteBlock RecvFrame(SocketHandle sock, ClientHeader& hdr, bool& broken, uint32_t maxLen,
                    const TraceCallback* trace, bool redact, const Operation* op) {
  ReadStep step(broken, maxLen, trace, redact, core::FrameReader::Mode::Frame);
  Run(step, sock, op);
  hdr = step.reader().header();
  return std::move(step.reader().payload());
}

void TraceFrameTo(const TraceCallback& trace, TraceDirection direction, int8_t type, uint32_t len,
                  std::span<const uint8_t> payload, bool redact) noexcept {
  TraceFrame frame;
  frame.Direction = direction;
  frame.Type = type;
  frame.Length = len;
  frame.Time = std::chrono::system_clock::now();
  frame.Redacted = redact;
  if (!redact) frame.Payload = payload;
  try {
    trace(frame);
  } catch (...) {
    // The frame is on the wire, or read whole, already: the stream is in step whatever the
    // trace does, and a trace is never a reason to fail a call.
  }
}

std::optional<ArchiveX> InternalCall(const std::optional<std::u16string>& callAss,
                                     SocketHandle sock, const ArchiveX& ar, int32_t hdr,
                                     bool& broken, const TraceCallback* trace, bool redact,
                                     const Operation* op) {
  try {
    core::CallStep step(ar, hdr, broken, trace, redact);
    Run(step, sock, op);
    return std::move(step.result());
  } catch (...) {
    PassThrough(callAss, kCommunicationError, std::current_exception());
  }
}

std::optional<ArchiveX> InternalCall(const std::optional<std::u16string>& callAss,
                                     SocketHandle sock, const ArchiveX& ar, int32_t hdr) {
  bool broken = false;
  return InternalCall(callAss, sock, ar, hdr, broken);
}

bool Reset(const std::optional<std::u16string>&, SocketHandle sock, const TraceCallback* trace,
           const Operation* op) noexcept {
  try {
    bool broken = false;
    core::ResetStep step(broken, trace);
    Run(step, sock, op);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace QuorvelCSC
