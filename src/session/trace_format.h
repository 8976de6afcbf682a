// The trace file's layout (docs/trace.md), shared by its writer and by quorvel-dump's reader.
//   file    = magic, then records to the end of the file
//   record  = direction (1: 0 sent, 1 received), flags (1: bit 0 redacted), frame type (1,
//             signed), 0 (1), payload length as the frame's header gave it (4), time in
//             nanoseconds since 1970-01-01 UTC (8, signed), stored bytes N (4), N payload bytes
// Numbers are little-endian. N is 0 for a redacted frame, and the length otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

namespace QuorvelCSC::trace_format {

constexpr char kMagic[] = "QVTRACE1";
constexpr std::size_t kMagicSize = sizeof kMagic - 1;
constexpr std::size_t kRecordHeaderSize = 1 + 1 + 1 + 1 + 4 + 8 + 4;
// Where in a record's header N, the stored bytes, is.
constexpr std::size_t kStoredSizeOffset = 16;
constexpr uint8_t kRedacted = 0x01;

}  // namespace QuorvelCSC::trace_format
