// The trace file writer (quorvel/trace.h); its format is docs/trace.md. The file itself, private
// to the user and opened without following links, is platform/private_file.h's.
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/little_endian.h"
#include "platform/private_file.h"
#include "quorvel/client_error.h"
#include "quorvel/text.h"
#include "quorvel/trace.h"
#include "session/trace_format.h"

namespace QuorvelCSC {
namespace {

using platform::PrivateFile;
using platform::PrivateFileRefusal;

struct TraceFile {
  std::mutex m_Lock;
  PrivateFile m_File;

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
    EncodeFixed32(head + trace_format::kStoredSizeOffset,
                  static_cast<uint32_t>(frame.Payload.size()));
    const std::lock_guard<std::mutex> lock(m_Lock);
    // A record goes out whole or, on a full disk, as far as it can: the reader stops at a cut
    // record, and every record before it stays readable. Unbuffered, so each record is in the
    // file once the call returns.
    (void)m_File.Write(head, frame.Payload);
  }
};

[[noreturn]] void Refuse(const char16_t* message, int64_t error = 0) {
  if (error == 0) throw ClientError(ErrorCode::InvalidArgument, std::u16string(message));
  throw ClientError(ErrorCode::InvalidArgument, std::u16string(message),
                    PlatformFailure{error, {}});
}

// Whether the file holds a whole trace: the magic and then whole records up to its end, so that
// records appended to it are read back too.
bool HoldsWholeTrace(PrivateFile& file) {
  const uint64_t size = file.SizeAtOpen();
  uint8_t magic[trace_format::kMagicSize];
  if (file.ReadAt(0, magic) != static_cast<int64_t>(sizeof magic) ||
      std::memcmp(magic, trace_format::kMagic, sizeof magic) != 0) {
    return false;
  }
  uint64_t at = sizeof magic;
  while (at < size) {
    uint8_t head[trace_format::kRecordHeaderSize];
    if (size - at < sizeof head || file.ReadAt(at, head) != static_cast<int64_t>(sizeof head)) {
      return false;
    }
    at += sizeof head + DecodeFixed32(head + trace_format::kStoredSizeOffset);
  }
  return at == size;
}

}  // namespace

TraceCallback TraceFileWriter(TextView Path, TraceFileMode Mode) {
  auto file = std::make_shared<TraceFile>();
  PrivateFileRefusal refusal = PrivateFileRefusal::None;
  int64_t error = 0;
  file->m_File =
      PrivateFile::Open(Path,
                        Mode == TraceFileMode::Append ? platform::PrivateFileMode::Append
                                                      : platform::PrivateFileMode::Replace,
                        refusal, error);
  switch (refusal) {
    case PrivateFileRefusal::None:
      break;
    case PrivateFileRefusal::NotRegular:
      Refuse(u"The trace file's path names a link or something other than a regular file");
    case PrivateFileRefusal::NotOwned:
      Refuse(u"The trace file belongs to another user");
    case PrivateFileRefusal::BadPath:
      Refuse(u"The trace file's path is not a valid path");
    case PrivateFileRefusal::System:
      Refuse(u"Cannot open the trace file", error);
  }
  if (file->m_File.SizeAtOpen() != 0) {
    if (!HoldsWholeTrace(file->m_File)) {
      Refuse(u"The file to append the trace to does not hold a whole trace");
    }
  } else if (!file->m_File.Write({reinterpret_cast<const uint8_t*>(trace_format::kMagic),
                                  trace_format::kMagicSize})) {
    Refuse(u"Cannot write the trace file");
  }
  return [file](const TraceFrame& frame) { file->Write(frame); };
}

TraceCallback TraceFileWriter(TextView Path) {
  return TraceFileWriter(Path, TraceFileMode::Replace);
}

// The forms that took a std::string path, for applications built against them. Declared here
// alone: beside the TextView forms in the header, a narrow literal would fit both and be
// ambiguous.
QUORVEL_EXPORT TraceCallback TraceFileWriter(const std::string& Path, TraceFileMode Mode);
QUORVEL_EXPORT TraceCallback TraceFileWriter(const std::string& Path);

TraceCallback TraceFileWriter(const std::string& Path, TraceFileMode Mode) {
  return TraceFileWriter(TextView(Path), Mode);
}

TraceCallback TraceFileWriter(const std::string& Path) {
  return TraceFileWriter(TextView(Path), TraceFileMode::Replace);
}

}  // namespace QuorvelCSC
