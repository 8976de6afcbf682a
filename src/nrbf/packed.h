// Packed elements of primitive arrays, by primitive type rather than by C++ type: what the reader
// and the shaped constructor need when the type comes from a stream or a TypeSpec.
#pragma once

#include <cstddef>

#include "quorvel/nrbf.h"

namespace QuorvelCSC::nrbf {

// `count` zeros of the C++ type that elements of `type` are kept as. Fails (ClientError) for a
// code that is no primitive type.
PackedElements PackedZeros(PrimitiveType type, size_t count);

}  // namespace QuorvelCSC::nrbf
