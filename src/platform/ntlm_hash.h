// The NT hash of a password ([MS-NLMP] 3.3.1, NTOWFv1): MD4 ([RFC 1320]) of the password's
// UTF-16LE form. The POSIX backend hands NTLM this hash instead of the password, so that the
// NTLM mechanism never holds the password itself (it frees its own copies unwiped) and never
// computes the hash (which leaks the digest objects it fetches, on every acquisition).
//
// MD4 is no longer a sound hash for any other purpose; it is here because NTLM is defined on it.
// Every intermediate state is wiped before the functions return.
//
// Thread safety: pure functions of their input.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace QuorvelCSC::platform {

inline constexpr size_t kMd4Size = 16;

// MD4 of `bytes`.
void Md4(std::span<const uint8_t> bytes, uint8_t (&digest)[kMd4Size]) noexcept;

// MD4 of the UTF-16LE form of `password`, taken unit by unit as it stands (no conversion that a
// lone surrogate could change), as the platforms' own NTLM packages take it.
void NtHash(std::u16string_view password, uint8_t (&digest)[kMd4Size]) noexcept;

}  // namespace QuorvelCSC::platform
