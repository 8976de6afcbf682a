// Placeholder: the object-graph model of the MS-NRBF codec is being written. The archive's
// object items refer to nrbf::Value.
#pragma once

namespace QuorvelCSC::nrbf {
class Value;
}  // namespace QuorvelCSC::nrbf
