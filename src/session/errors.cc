#include "session/errors.h"

#include <cstdio>
#include <new>

#include "base/client_error_access.h"
#include "platform/socket.h"
#include "quorvel/client_error.h"
#include "quorvel/text.h"

namespace QuorvelCSC {
namespace {

std::u16string Format(std::u16string_view msg, std::u16string_view func, const char* number) {
  std::u16string out;
  // 24 covers the fixed text (2 + 9 units) and the longest number, the 11 characters of
  // -2147483648, so the appends need no second allocation.
  out.reserve(msg.size() + func.size() + 24);
  out.append(msg);
  out.append(u"\r\n");
  out.append(func);
  out.append(u" failed: ");
  for (const char* p = number; *p != '\0'; ++p) out.push_back(static_cast<char16_t>(*p));
  return out;
}

}  // namespace

namespace Global {

std::u16string GetWSErrMsg(std::u16string_view msg, std::u16string_view func, int32_t err) {
  char number[16];
  std::snprintf(number, sizeof number, "%d", static_cast<int>(err));
  return Format(msg, func, number);
}

std::u16string GetErrCodeMsg(std::u16string_view msg, std::u16string_view func, uint32_t err) {
  char number[16];
  std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(err));
  return Format(msg, func, number);
}

}  // namespace Global

bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) noexcept {
  // Equal lengths keep b[i] in range below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  }
  return true;
}

PlatformFailure LastSocketFailure() {
  // Read first, so that fetching the text cannot disturb the number.
  const int err = platform::WSAGetLastError();
  return PlatformFailure{err, platform::LastSystemErrorText()};
}

// Every number but WSAETIMEDOUT counts as refused, even the 0 that WSAAsyncConnect leaves when no
// call recorded one.
ErrorCode ConnectFailureCode(int err) noexcept {
  return err == platform::WSAETIMEDOUT ? ErrorCode::Timeout : ErrorCode::ConnectionRefused;
}

void PassThrough(const std::optional<std::u16string>& callAss, std::u16string_view s,
                 std::exception_ptr e) {
  ErrorCode code = ErrorCode::Internal;
  int64_t number = 0;
  std::u16string detail;
  try {
    std::rethrow_exception(e);
  } catch (const ClientError& err) {
    const ClientError& innermost = err.Innermost();
    if (callAss.has_value() && EqualsIgnoreCase(innermost.Source(), *callAss)) throw;
    // What the application acts on survives the replacement, and the reason survives for its
    // logs; the message it would show its users does not.
    code = innermost.Code();
    number = innermost.SystemError();
    detail = err.Detail();
  } catch (const std::bad_alloc&) {
    code = ErrorCode::OutOfMemory;
    detail = u"Out of memory";
  } catch (const std::exception& other) {
    // Not one of ours: it has no source to match, so the general message replaces it.
    detail = Utf8ToUtf16(other.what());
  } catch (...) {
  }
  throw ClientErrorAccess::Replacement(code, s, number, detail.empty() ? s : detail);
}

}  // namespace QuorvelCSC
