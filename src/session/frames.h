// Frames and calls. Every message between client and server is one frame: an 8-byte header
// (ClientHeader: a type code and a payload length) followed by exactly that many payload bytes,
// with nothing between frames. On a connection the client sends one request frame, reads its one
// reply frame, and only then sends the next request; the stream must stay in step, frame after
// frame.
//
// A reply of type FrameError carries the server's error text instead of a reply; it is read in
// full and raised, so the connection stays usable for the next call. An error frame is bounded
// like any other: one longer than the frame's own limit or limits::kMaxErrorFrame is a malformed
// reply, refused before its payload is read. Any other failure leaves the position in the stream
// lost; nothing here closes the connection, which is the owner's call.
//
// What a frame is and how it is read (its limits, error frames, the broken flag, the trace) is
// the protocol core's (session/steps.h); the functions here are the blocking driver's forms of
// those steps, for the pool, the tools and the tests. Every send and receive takes the Client
// operation it belongs to (session/operation.h), or none. A wait that fails because the operation was cancelled or ran past its deadline is
// raised with that code; under a deadline each wait is polled for the operation's time left.
// Otherwise (no deadline, or no operation: the pool, tests) the calls block under the socket's
// own limits.
//
// Thread safety: free functions over a socket that one thread uses at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/byte_block.h"
#include "quorvel/archive.h"
#include "quorvel/client.h"
#include "quorvel/socket_handle.h"
#include "quorvel/trace.h"

namespace QuorvelCSC {

class Operation;

// The frame types the library itself sends or recognises. Any other code is the application's
// business, passed through Call.
enum FrameType : int8_t {
  FrameError = 0,          // server: the error text, UTF-16LE ended by a NUL code unit
  FrameSecurityToken = 1,  // client: a raw security token of the Windows authentication
  FrameExternalAuth = 2,   // client: external and anonymous authentication
  FrameInformation = 5,    // client: the protocol-version request of every Connect
  FrameReset = 7,          // client: the reset exchange that proves a pooled connection
};

// The 8-byte frame header as it travels: the type at offset 0, three reserved bytes, and the
// payload length at offset 4 as unsigned 32-bit little-endian. Encode and Decode convert
// between the record and its wire bytes on any host byte order.
struct ClientHeader {
  static constexpr size_t kSize = 1 + 3 + 4;  // type, reserved, payload length

  ClientHeader() = default;
  ClientHeader(int8_t type_, uint32_t size_) : type(type_), size(size_) {}

  // Writes the 8 wire bytes. The reserved bytes always go out as zero, whatever the record
  // holds, so no stale memory ever reaches the server.
  void Encode(uint8_t* dst) const noexcept;
  // Reads the 8 wire bytes; the reserved bytes are kept but carry no meaning.
  static ClientHeader Decode(const uint8_t* src) noexcept;

  int8_t type = 0;
  uint8_t reserved[3] = {0, 0, 0};
  uint32_t size = 0;
};
static_assert(sizeof(ClientHeader) == ClientHeader::kSize);
static_assert(offsetof(ClientHeader, type) == 0 && offsetof(ClientHeader, size) == 4);

// Sends one frame: the header and the `len` bytes at `buf`, in one gather write, without copying
// the payload and without allocating. False when the send failed: then part of the frame may
// have gone out, and the stream is out of step. Also false, with nothing sent, when the running
// operation `op` has been cancelled or is past its deadline. REQUIRES: len >= 0, and `buf` holds
// `len` bytes.
[[nodiscard]] bool Send(SocketHandle sock, int8_t type, const uint8_t* buf, int32_t len,
                        const Operation* op = nullptr) noexcept;

// Reads one frame header into `hdr`, however many receives its 8 bytes take. The connection
// closing or failing first raises "Communication error with server". An error frame is read in
// full and raised with the server's text as its message (one over limits::kMaxErrorFrame: a
// malformed reply, nothing of its payload read).
void RecvHeader(SocketHandle sock, ClientHeader& hdr, const Operation* op = nullptr);

// Reads a payload of exactly `len` bytes, as a header announced it, into one block that nothing
// zeroes first. Raises "Communication error with server" when the connection ends or fails
// first, and refuses a length of 2^31 or more before reading anything. A header that lies about
// the length costs at most the up-front limit (limits::kMaxUpfrontPayload) or twice the bytes
// that really came, whichever is more; an honest length up to that limit costs one allocation of
// exactly its size.
ByteBlock RecvPayload(SocketHandle sock, uint32_t len, const Operation* op = nullptr);
// The same payload as a vector (security tokens): RecvPayload and one copy.
std::vector<uint8_t> Recv(SocketHandle sock, uint32_t len, const Operation* op = nullptr);

// Reads one whole frame, header and payload, and tells whether the stream is still in step:
// `broken` is set while the frame is being read and cleared once it has been read to its end.
// So it stays set after every failure that loses the position in the stream (the connection
// ending or failing, a time-out, a payload longer than `maxLen`, refused before any of its
// bytes is read), and is clear after an error frame, which is read whole and then raised with
// the server's text. An error frame is bounded by `maxLen` too, and by limits::kMaxErrorFrame:
// a longer one is refused like any oversized frame (ErrorCode::MalformedReply). Returns the
// payload (empty for a frame without one) with `hdr` holding the header.
// With a `trace`, the frame goes to it once it has been read whole (an error frame before it is
// raised), its payload withheld when `redact`.
ByteBlock RecvFrame(SocketHandle sock, ClientHeader& hdr, bool& broken, uint32_t maxLen = INT32_MAX,
                    const TraceCallback* trace = nullptr, bool redact = false,
                    const Operation* op = nullptr);

// Hands one frame to `trace`; what the callback raises is dropped.
void TraceFrameTo(const TraceCallback& trace, TraceDirection direction, int8_t type, uint32_t len,
                  std::span<const uint8_t> payload, bool redact) noexcept;

// One call: sends the finalised request `ar` in a frame of type `hdr` (its low 8 bits) and
// returns the reply archive, or nothing for a reply without payload. Every failure goes through
// the pass-through rule for `callAss`. The connection is never closed here; `broken` is left set
// when the call failed with the stream out of step (see RecvFrame), and clear otherwise.
// With a `trace`, the request and the reply go to it, the request withheld when `redact`.
std::optional<ArchiveX> InternalCall(const std::optional<std::u16string>& callAss,
                                     SocketHandle sock, const ArchiveX& ar, int32_t hdr,
                                     bool& broken, const TraceCallback* trace = nullptr,
                                     bool redact = false, const Operation* op = nullptr);
// The same for a caller that drops the connection after any failure.
std::optional<ArchiveX> InternalCall(const std::optional<std::u16string>& callAss,
                                     SocketHandle sock, const ArchiveX& ar, int32_t hdr);

// The reset exchange: sends FrameReset with the empty archive and reads the reply in full. True
// when a reply of any type but FrameError came and could be read; false on any failure. Raises
// nothing and never closes the connection.
bool Reset(const std::optional<std::u16string>& callAss, SocketHandle sock,
           const TraceCallback* trace = nullptr, const Operation* op = nullptr) noexcept;

}  // namespace QuorvelCSC
