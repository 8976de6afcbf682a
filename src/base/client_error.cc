#include "quorvel/client_error.h"

#include "quorvel/text.h"

namespace QuorvelCSC {

ClientError::ClientError(std::u16string message, std::u16string source,
                         std::shared_ptr<const ClientError> inner)
    : m_Message(std::move(message)),
      m_Source(std::move(source)),
      m_Inner(std::move(inner)),
      m_What(Utf16ToUtf8(m_Message)) {}

ClientError::ClientError(std::string_view messageUtf8, std::u16string source,
                         std::shared_ptr<const ClientError> inner)
    : ClientError(Utf8ToUtf16(messageUtf8), std::move(source), std::move(inner)) {}

const ClientError& ClientError::Innermost() const noexcept {
  const ClientError* e = this;
  while (e->m_Inner) e = e->m_Inner.get();
  return *e;
}

}  // namespace QuorvelCSC
