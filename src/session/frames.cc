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
#include "session/errors.h"
#include "session/operation.h"

namespace QuorvelCSC {
namespace {

constexpr std::u16string_view kInvalidLength = u"Invalid frame length";
constexpr std::u16string_view kNoMemory = u"Not enough memory for the frame payload";
constexpr uint32_t kMaxPayload = static_cast<uint32_t>(INT32_MAX);

[[noreturn]] void Fail(ErrorCode code, std::u16string_view message) {
  throw ClientError(code, std::u16string(message));
}

// A receive that returned `r` (0 or less) before the bytes the frame needs had come: the peer
// closed (0), the receive limit ran out, or the connection failed; or a send that failed
// (SOCKET_ERROR).
// A failure inside a Connect or Call that was cancelled or ran out of time is reported as that.
[[noreturn]] void FailTransfer(int r, const Operation* op) {
  if (r == 0) {
    RaiseIfEnded(op, false);
    Fail(ErrorCode::ConnectionLost, kCommunicationError);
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

// The server's error text: UTF-16LE code units up to the first NUL unit. A payload without a
// NUL, or with an odd byte at its end, gives the whole units it holds and nothing beyond.
std::u16string ErrorText(std::span<const uint8_t> payload) {
  std::u16string text;
  text.reserve(payload.size() / 2);
  for (size_t i = 0; i + 1 < payload.size(); i += 2) {
    const char16_t unit = DecodeFixed16(payload.data() + i);
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

// Reads the 8 header bytes, whatever the frame's type. TCP is a byte stream: a header may come
// in several pieces, and all 8 bytes are needed before the stream is back in step.
void ReadHeader(SocketHandle sock, ClientHeader& hdr, const Operation* op) {
  uint8_t raw[ClientHeader::kSize];
  size_t got = 0;
  while (got < sizeof raw) {
    const int r = Receive(sock, raw + got, static_cast<int>(sizeof raw - got), op, got == 0);
    if (r <= 0) FailTransfer(r, op);
    got += static_cast<size_t>(r);
  }
  hdr = ClientHeader::Decode(raw);
}

// The text of `hdr`'s error frame, read whole so that the next call finds the stream in step.
// One longer than `maxLen` (or than limits::kMaxErrorFrame) is refused before any of its bytes
// is read: the stream is then out of step.
std::u16string ReadErrorText(SocketHandle sock, const ClientHeader& hdr, uint32_t maxLen,
                             const Operation* op, const TraceCallback* trace, bool redact) {
  if (hdr.size > std::min(maxLen, limits::kMaxErrorFrame)) {
    Fail(ErrorCode::MalformedReply, kInvalidLength);
  }
  const ByteBlock payload = RecvPayload(sock, hdr.size, op);
  const std::span<const uint8_t> bytes(payload.data(), payload.size());
  if (trace != nullptr) {
    TraceFrameTo(*trace, TraceDirection::Received, hdr.type, hdr.size, bytes, redact);
  }
  return ErrorText(bytes);
}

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
  uint32_t sent = 0;
  if (op != nullptr && op->Over()) return false;
  // The socket layer finishes short writes itself, so anything but success means the frame did
  // not go out whole.
  if (op == nullptr || !op->Polls()) return platform::WSASend(sock, buffers, 2, &sent, 0) == 0;
  // Under a deadline: what the socket takes at once, and a wait under the operation's limits
  // whenever it takes no more, until the frame is out.
  size_t first = 0;
  for (;;) {
    if (platform::WSASend(sock, buffers + first, static_cast<uint32_t>(2 - first), &sent,
                          platform::kMsgNoWait) == 0) {
      for (; first < 2 && sent >= buffers[first].len; ++first) sent -= buffers[first].len;
      if (first == 2) return true;
      buffers[first].buf = static_cast<const uint8_t*>(buffers[first].buf) + sent;
      buffers[first].len -= sent;
    } else if (platform::WSAGetLastError() != platform::WSAEWOULDBLOCK) {
      return false;
    }
    if (!op->Wait(sock, platform::kWaitWrite)) return false;
  }
}

void RecvHeader(SocketHandle sock, ClientHeader& hdr, const Operation* op) {
  ReadHeader(sock, hdr, op);
  if (hdr.type == FrameError) {
    Fail(ErrorCode::ServerError, ReadErrorText(sock, hdr, INT32_MAX, op, nullptr, false));
  }
}

ByteBlock RecvPayload(SocketHandle sock, uint32_t len, const Operation* op) {
  if (len > kMaxPayload) Fail(ErrorCode::MalformedReply, kInvalidLength);
  try {
    // A length up to the limit is taken at its word: one block of exactly that size, which
    // nothing zeroes first and the reply archive then owns. Beyond it the block grows by
    // doubling as bytes really arrive, so a header that lies costs at most twice what was
    // actually sent; realloc moves a large block by remapping its pages, so what has arrived is
    // not copied.
    ByteBlock buf(std::min<size_t>(len, limits::kMaxUpfrontPayload));
    size_t got = 0;
    while (got < len) {
      if (got == buf.size()) buf.Resize(std::min<size_t>(len, 2 * buf.size()));
      const int r = Receive(sock, buf.data() + got, static_cast<int>(buf.size() - got), op, false);
      if (r <= 0) FailTransfer(r, op);
      got += static_cast<size_t>(r);
    }
    return buf;
  } catch (const std::bad_alloc&) {
    Fail(ErrorCode::OutOfMemory, kNoMemory);
  }
}

std::vector<uint8_t> Recv(SocketHandle sock, uint32_t len, const Operation* op) {
  const ByteBlock payload = RecvPayload(sock, len, op);
  return std::vector<uint8_t>(payload.data(), payload.data() + payload.size());
}

ByteBlock RecvFrame(SocketHandle sock, ClientHeader& hdr, bool& broken, uint32_t maxLen,
                    const TraceCallback* trace, bool redact, const Operation* op) {
  broken = true;
  ReadHeader(sock, hdr, op);
  if (hdr.type == FrameError) {
    std::u16string text = ReadErrorText(sock, hdr, maxLen, op, trace, redact);
    broken = false;
    Fail(ErrorCode::ServerError, text);
  }
  if (hdr.size > maxLen) Fail(ErrorCode::MalformedReply, kInvalidLength);
  ByteBlock payload = RecvPayload(sock, hdr.size, op);
  broken = false;
  if (trace != nullptr) {
    TraceFrameTo(*trace, TraceDirection::Received, hdr.type, hdr.size,
                 std::span<const uint8_t>(payload.data(), payload.size()), redact);
  }
  return payload;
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
    // The archive's own bytes, from its start index to its recorded end, in place. An archive
    // built over bytes with a corrupt header may record an end outside its buffer: View() fails
    // then and nothing is sent.
    const std::span<const uint8_t> bytes = ar.View();
    // The type travels as one signed byte: the low 8 bits of `hdr`.
    const auto type = static_cast<int8_t>(static_cast<uint8_t>(hdr & 0xFF));
    // From the request on a reply is owed, so the stream counts as out of step until the reply
    // has been read whole.
    broken = true;
    if (!Send(sock, type, bytes.data(), static_cast<int32_t>(bytes.size()), op)) {
      FailTransfer(platform::SOCKET_ERROR, op);
    }
    if (trace != nullptr) {
      TraceFrameTo(*trace, TraceDirection::Sent, type, static_cast<uint32_t>(bytes.size()), bytes,
                   redact);
    }
    ClientHeader reply;
    ByteBlock payload = RecvFrame(sock, reply, broken, INT32_MAX, trace, false, op);
    if (reply.size == 0) return std::nullopt;
    return ArchiveXAccess::Adopt(std::move(payload));
  } catch (...) {
    PassThrough(callAss, kCommunicationError, std::current_exception());
  }
}

std::optional<ArchiveX> InternalCall(const std::optional<std::u16string>& callAss,
                                     SocketHandle sock, const ArchiveX& ar, int32_t hdr) {
  bool broken = false;
  return InternalCall(callAss, sock, ar, hdr, broken);
}

bool Reset(const std::optional<std::u16string>& callAss, SocketHandle sock,
           const TraceCallback* trace, const Operation* op) noexcept {
  try {
    ArchiveX empty;
    empty.Update();
    // The reply only proves the connection; whatever it carries is dropped.
    bool broken = false;
    InternalCall(callAss, sock, empty, FrameReset, broken, trace, false, op);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace QuorvelCSC
