// Limits on what untrusted input may make the library do, in one place. Each subsystem keeps its
// own section; every check against hostile bytes names one of these.
#pragma once

#include <cstddef>
#include <cstdint>

namespace QuorvelCSC::limits {

// --- Frames -------------------------------------------------------------------------------------

// The largest payload allocated in full as soon as its header announces it. A frame header
// comes from the peer and may claim up to 2^31 - 1 bytes; below this size the payload goes
// into one array of exactly its length (the common case: requests, replies and security tokens
// are far smaller), above it the array grows only as bytes arrive. 1 MiB keeps a lying header
// cheap while larger payloads pay a few doublings, small beside their transfer time.
inline constexpr size_t kMaxUpfrontPayload = size_t{1} << 20;

// The longest error frame read anywhere but in the token exchange (which refuses one over
// kMaxSecurityToken, as any other frame there); a longer one is a malformed reply, refused
// before its payload is read. An error frame carries a message for people (UTF-16LE, ended by a
// NUL): 64 KiB holds 32,767 characters, pages of text beyond any server's exception message and
// its detail, while the payload, the message and its UTF-8 form together stay a few times
// 64 KiB. The same bound as the token cap, so one size holds in every exchange.
inline constexpr uint32_t kMaxErrorFrame = 64 * 1024;

// --- Authentication ----------------------------------------------------------------------------

// Steps of one token exchange. Kerberos completes in two and NTLM in three; a server that keeps
// answering with further tokens is cut off here instead of holding the client in the loop.
inline constexpr int kMaxSecurityRounds = 16;

// The largest security token a server may send in the exchange; a longer token frame fails the
// attempt before any of its bytes is read, and the connection is then out of step. No package
// takes more: SSPI's Kerberos package sizes its buffers by MaxTokenSize, 48,000 bytes by
// default and 65,535 at the most its documentation allows, and the server's tokens (a Kerberos
// AP-REP, an NTLM CHALLENGE, the SPNEGO wrapping) are far smaller than the client's, which
// carry the ticket and its authorisation data. 64 KiB keeps every token a package can accept and
// refuses a server that would feed the package megabytes of hostile input.
inline constexpr uint32_t kMaxSecurityToken = 64 * 1024;

// --- Archive ------------------------------------------------------------------------------------

// The largest capacity an archive's buffer grows to, and the longest byte array an archive is
// built over: sizes, offsets and lengths in the format are signed 32-bit. Nothing an archive
// reads allocates more than the bytes it was given.
inline constexpr int64_t kMaxArchiveCapacity = INT32_MAX;

// --- MS-NRBF object streams ---------------------------------------------------------------------

// Records nested inside one another (a class member or array element written in place rather
// than by reference). .NET nests only value types in place, a few levels deep; the reader
// recurses once per level.
inline constexpr int kNrbfMaxDepth = 64;
// Dimensions of one array. .NET allows 32.
inline constexpr int32_t kNrbfMaxRank = 32;

}  // namespace QuorvelCSC::limits
