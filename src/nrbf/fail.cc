/*
 * Both functions throw at once and differ only in error code: MalformedReply for stream data,
 * InvalidArgument for a caller's mistake.
 */
#include "nrbf/fail.h"

#include <string>

#include "quorvel/client_error.h"
#include "quorvel/nrbf.h"

namespace QuorvelCSC::nrbf {

void Fail(std::string_view message) {
  throw ClientError(ErrorCode::MalformedReply, message, std::u16string(kSource));
}

void Misuse(std::string_view message) {
  throw ClientError(ErrorCode::InvalidArgument, message, std::u16string(kSource));
}

}  // namespace QuorvelCSC::nrbf
