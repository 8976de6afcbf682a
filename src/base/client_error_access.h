// What the pass-through rule needs of ClientError beyond its public constructors: the general
// failure that replaces another and keeps the replaced failure's detail for logs.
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

  // The state of a new failure, its detail made from the message, the platform's text and the
  // inner cause's detail.
  static std::shared_ptr<ClientError::State> NewState(ErrorCode code, TextView message,
                                                      TextView source,
                                                      std::shared_ptr<const ClientError> inner,
                                                      PlatformFailure platform);
};

}  // namespace QuorvelCSC
