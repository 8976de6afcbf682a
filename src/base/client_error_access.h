// What the library needs of ClientError beyond its public constructors: the general failure of
// the pass-through rule, which keeps the replaced failure's detail for logs, and failures made
// from others without losing theirs.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "quorvel/client_error.h"

namespace QuorvelCSC {

struct ClientErrorAccess {
  // A failure with the message `message`, the library's source, no inner cause, the code and
  // error number given and no platform text, whose Detail() is `detail`.
  static ClientError Replacement(ErrorCode code, std::u16string_view message, int64_t number,
                                 std::u16string_view detail);

  // `e` with another code, its message, source, cause, platform error and detail kept.
  static ClientError WithCode(const ClientError& e, ErrorCode code);
  // `e` with the detail `detail`, everything else kept.
  static ClientError WithDetail(const ClientError& e, std::u16string_view detail);

  // The state of a new failure, its detail made from the message, the platform's text and the
  // inner cause's detail.
  static std::shared_ptr<ClientError::State> NewState(ErrorCode code, TextView message,
                                                      TextView source,
                                                      std::shared_ptr<const ClientError> inner,
                                                      PlatformFailure platform);
};

}  // namespace QuorvelCSC
