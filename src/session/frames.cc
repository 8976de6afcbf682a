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
[[noreturn]] void FailTransfer(int r) {
  if (r == 0) {
    RaiseIfOperationEnded(false);
    Fail(ErrorCode::ConnectionLost, kCommunicationError);
  }
  const PlatformFailure failure = LastSocketFailure();
  RaiseIfOperationEnded(failure.number == platform::WSAETIMEDOUT);
  throw ClientError(
      failure.number == platform::WSAETIMEDOUT ? ErrorCode::Timeout : ErrorCode::ConnectionLost,
      std::u16string(kCommunicationError), failure);
}

// Before each receive and send: false when the running operation is over; otherwise the wait is
// bounded by its deadline. Outside an operation (the pool, tests) every wait goes ahead.
bool ReadyToWait(SocketHandle sock) noexcept {
  Operation* op = Operation::Current();
  return op == nullptr || op->PrepareWait(sock);
}

// The server's error text: UTF-16LE code units up to the first NUL unit. A payload without a
// NUL, or with an odd byte at its end, gives the whole units it holds and nothing beyond.
std::u16string ErrorText(std::span<const uint8_t> payload) {
  std::u16string text;
  for (size_t i = 0; i + 1 < payload.size(); i += 2) {
    const char16_t unit = DecodeFixed16(payload.data() + i);
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

// Reads the 8 header bytes, whatever the frame's type. TCP is a byte stream: a header may come
// in several pieces, and all 8 bytes are needed before the stream is back in step.
void ReadHeader(SocketHandle sock, ClientHeader& hdr) {
  uint8_t raw[ClientHeader::kSize];
  size_t got = 0;
  while (got < sizeof raw) {
    if (!ReadyToWait(sock)) FailTransfer(platform::SOCKET_ERROR);
    const int r = platform::recv(sock, raw + got, static_cast<int>(sizeof raw - got), 0);
    if (r <= 0) FailTransfer(r);
    got += static_cast<size_t>(r);
  }
  hdr = ClientHeader::Decode(raw);
}

// The text of `hdr`'s error frame, read whole so that the next call finds the stream in step.
std::u16string ReadErrorText(SocketHandle sock, const ClientHeader& hdr) {
  const ByteBlock payload = RecvPayload(sock, hdr.size);
  return ErrorText(std::span<const uint8_t>(payload.data(), payload.size()));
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

bool Send(SocketHandle sock, int8_t type, const uint8_t* buf, int32_t len) noexcept {
  uint8_t header[ClientHeader::kSize];
  ClientHeader(type, static_cast<uint32_t>(len)).Encode(header);
  const platform::WSABUF buffers[2] = {
      {static_cast<uint32_t>(ClientHeader::kSize), header},
      {static_cast<uint32_t>(len), buf},
  };
  if (!ReadyToWait(sock)) return false;
  uint32_t sent = 0;
  // The socket layer finishes short writes itself, so anything but success means the frame did
  // not go out whole.
  return platform::WSASend(sock, buffers, 2, &sent, 0) == 0;
}

void RecvHeader(SocketHandle sock, ClientHeader& hdr) {
  ReadHeader(sock, hdr);
  if (hdr.type == FrameError) Fail(ErrorCode::ServerError, ReadErrorText(sock, hdr));
}

ByteBlock RecvPayload(SocketHandle sock, uint32_t len) {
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
      if (!ReadyToWait(sock)) FailTransfer(platform::SOCKET_ERROR);
      const int r = platform::recv(sock, buf.data() + got, static_cast<int>(buf.size() - got), 0);
      if (r <= 0) FailTransfer(r);
      got += static_cast<size_t>(r);
    }
    return buf;
  } catch (const std::bad_alloc&) {
    Fail(ErrorCode::OutOfMemory, kNoMemory);
  }
}

std::vector<uint8_t> Recv(SocketHandle sock, uint32_t len) {
  const ByteBlock payload = RecvPayload(sock, len);
  return std::vector<uint8_t>(payload.data(), payload.data() + payload.size());
}

ByteBlock RecvFrame(SocketHandle sock, ClientHeader& hdr, bool& broken, uint32_t maxLen,
                    const TraceCallback* trace, bool redact) {
  broken = true;
  ReadHeader(sock, hdr);
  if (hdr.type == FrameError) {
    const ByteBlock payload = RecvPayload(sock, hdr.size);
    broken = false;
    const std::span<const uint8_t> bytes(payload.data(), payload.size());
    if (trace != nullptr) {
      TraceFrameTo(*trace, TraceDirection::Received, hdr.type, hdr.size, bytes, redact);
    }
    Fail(ErrorCode::ServerError, ErrorText(bytes));
  }
  if (hdr.size > maxLen) Fail(ErrorCode::MalformedReply, kInvalidLength);
  ByteBlock payload = RecvPayload(sock, hdr.size);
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
                                     bool& broken, const TraceCallback* trace, bool redact) {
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
    if (!Send(sock, type, bytes.data(), static_cast<int32_t>(bytes.size()))) {
      FailTransfer(platform::SOCKET_ERROR);
    }
    if (trace != nullptr) {
      TraceFrameTo(*trace, TraceDirection::Sent, type, static_cast<uint32_t>(bytes.size()), bytes,
                   redact);
    }
    ClientHeader reply;
    ByteBlock payload = RecvFrame(sock, reply, broken, INT32_MAX, trace);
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
           const TraceCallback* trace) noexcept {
  try {
    ArchiveX empty;
    empty.Update();
    // The reply only proves the connection; whatever it carries is dropped.
    bool broken = false;
    InternalCall(callAss, sock, empty, FrameReset, broken, trace);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace QuorvelCSC
