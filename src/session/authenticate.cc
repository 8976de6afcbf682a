#include "quorvel/client.h"
#include "session/frames.h"

namespace QuorvelCSC {

std::optional<ArchiveX> Client::AuthenticateExternal(std::u16string_view constr) {
  ArchiveX request;
  request.AddString(std::u16string(u"AuthConStr"));
  request.AddString(std::u16string(constr));
  request.Update();
  return Call(request, FrameExternalAuth);
}

// The token exchange arrives with the security-package layer; until then no package can
// authenticate, which is what the exchange reports when every package fails.
ArchiveX Client::AuthenticateWindows() {
  Close();
  throw ClientError(std::u16string(u"Authentication with server failed"));
}

ArchiveX Client::Authenticate(const std::optional<std::u16string>&,
                              const std::optional<std::u16string>&,
                              const std::optional<std::u16string>&, std::u16string_view) {
  throw ClientError(std::u16string(u"Authentication with server failed"));
}

}  // namespace QuorvelCSC
