// Failure messages that carry a platform error code, and the pass-through rule that decides
// whether a failure reaches the application as it is.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/client_error.h"

namespace QuorvelCSC {

namespace Global {
// "msg\r\nfunc failed: err" with the code in decimal (socket calls).
std::u16string GetWSErrMsg(std::u16string_view msg, std::u16string_view func, int32_t err);
// The same with the code as "0x%08X" (security-package calls).
std::u16string GetErrCodeMsg(std::u16string_view msg, std::u16string_view func, uint32_t err);
}  // namespace Global

inline constexpr std::u16string_view kCommunicationError = u"Communication error with server";

// The Winsock number and the host's text that the socket layer recorded for the call that just
// failed on this thread.
PlatformFailure LastSocketFailure();

// The code of a connect that failed with the Winsock number `err`.
ErrorCode ConnectFailureCode(int err) noexcept;

// Raises `e` unchanged when the source of its innermost cause equals `callAss` ignoring case;
// otherwise raises a new ClientError with the message `s`, the library's source and no inner
// cause, keeping the innermost cause's code and error number (not its text: see
// client_error.h) and, as its Detail(), the detail of `e`. A failure that is not a ClientError
// has no source and is always replaced: std::bad_alloc by one with the code OutOfMemory,
// anything else by one with the code Internal and its what() as the detail.
[[noreturn]] void PassThrough(const std::optional<std::u16string>& callAss, std::u16string_view s,
                              std::exception_ptr e);

// ASCII upper case of one code unit. Keys and every recognised word are ASCII, so ASCII folding
// is the whole of the library's case rule.
constexpr char16_t UpperAscii(char16_t c) noexcept {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - (u'a' - u'A')) : c;
}

// Case-insensitive comparison of ASCII letters.
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) noexcept;

}  // namespace QuorvelCSC
