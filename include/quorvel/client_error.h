// ClientError is the one failure type the library raises. It carries a message, the name of the
// component that raised it ("QuorvelCSC" for the library's own failures) and, optionally, the
// failure it wraps.
//
// Thread safety: immutable after construction; may be shared between threads.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "quorvel/export.h"

namespace QuorvelCSC {

// The source name of every failure the library raises itself.
inline constexpr std::u16string_view kLibrarySource = u"QuorvelCSC";

class QUORVEL_EXPORT ClientError : public std::exception {
 public:
  explicit ClientError(std::u16string message,
                       std::u16string source = std::u16string(kLibrarySource),
                       std::shared_ptr<const ClientError> inner = nullptr);
  // UTF-8 convenience form for messages built from narrow text.
  explicit ClientError(std::string_view messageUtf8,
                       std::u16string source = std::u16string(kLibrarySource),
                       std::shared_ptr<const ClientError> inner = nullptr);

  const std::u16string& Message() const noexcept { return m_Message; }
  const std::u16string& Source() const noexcept { return m_Source; }
  const std::shared_ptr<const ClientError>& Inner() const noexcept { return m_Inner; }

  // Follows inner causes to the failure that has none (possibly this one).
  const ClientError& Innermost() const noexcept;

  // The message as UTF-8.
  const char* what() const noexcept override { return m_What.c_str(); }

 private:
  std::u16string m_Message;
  std::u16string m_Source;
  std::shared_ptr<const ClientError> m_Inner;
  std::string m_What;
};

}  // namespace QuorvelCSC
