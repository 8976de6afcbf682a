// The trace file writer (quorvel/trace.h); its format is docs/trace.md.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "base/little_endian.h"
#include "quorvel/client_error.h"
#include "quorvel/trace.h"
#include "session/trace_format.h"

namespace QuorvelCSC {
namespace {

struct TraceFile {
  std::mutex m_Lock;
  std::FILE* m_File = nullptr;

  ~TraceFile() {
    if (m_File != nullptr) std::fclose(m_File);
  }

  void Write(const TraceFrame& frame) {
    uint8_t head[trace_format::kRecordHeaderSize];
    head[0] = static_cast<uint8_t>(frame.Direction);
    head[1] = frame.Redacted ? trace_format::kRedacted : 0;
    head[2] = static_cast<uint8_t>(frame.Type);
    head[3] = 0;
    EncodeFixed32(head + 4, frame.Length);
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(frame.Time.time_since_epoch());
    EncodeFixed64(head + 8, static_cast<uint64_t>(ns.count()));
    EncodeFixed32(head + 16, static_cast<uint32_t>(frame.Payload.size()));
    const std::lock_guard<std::mutex> lock(m_Lock);
    // A record goes out whole or, on a full disk, as far as it can: the reader stops at a cut
    // record, and every record before it stays readable.
    if (std::fwrite(head, 1, sizeof head, m_File) != sizeof head) return;
    if (!frame.Payload.empty()) {
      std::fwrite(frame.Payload.data(), 1, frame.Payload.size(), m_File);
    }
    std::fflush(m_File);
  }
};

}  // namespace

TraceCallback TraceFileWriter(const std::string& Path) {
  auto file = std::make_shared<TraceFile>();
  file->m_File = std::fopen(Path.c_str(), "wb");
  if (file->m_File == nullptr) {
    const int error = errno;
    throw ClientError(ErrorCode::InvalidArgument, std::u16string(u"Cannot open the trace file"),
                      PlatformFailure{error, {}});
  }
  if (std::fwrite(trace_format::kMagic, 1, trace_format::kMagicSize, file->m_File) !=
          trace_format::kMagicSize ||
      std::fflush(file->m_File) != 0) {
    const int error = errno;
    throw ClientError(ErrorCode::InvalidArgument, std::u16string(u"Cannot write the trace file"),
                      PlatformFailure{error, {}});
  }
  return [file](const TraceFrame& frame) { file->Write(frame); };
}

}  // namespace QuorvelCSC
