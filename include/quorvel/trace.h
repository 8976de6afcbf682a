// A frame trace: every frame a Client sends and receives, handed to a callback as it goes out or
// has come in whole. Attach one with Client::SetTrace, either a function of the application's own
// or TraceFileWriter's, which writes the file format of docs/trace.md that `quorvel-dump --trace`
// renders.
//
// Secrets never reach a trace: the security tokens of Windows authentication (both ways) and the
// external and anonymous request (whose payload is the whole connection string, credentials
// included) come with their type and length only, and Redacted set. There is no way to turn that
// off; the information, reset and application frames, and every reply archive, come whole.
//
// Thread safety: a Client calls its trace on the thread that uses it. One TraceFileWriter may
// serve several Clients on several threads: it locks around each record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

#include "quorvel/export.h"
#include "quorvel/text.h"

namespace QuorvelCSC {

// Whether the client sent a frame or received it.
enum class TraceDirection : uint8_t { Sent = 0, Received = 1 };

// One frame, as a trace gets it.
struct TraceFrame {
  TraceDirection Direction = TraceDirection::Sent;  // sent or received
  int8_t Type = 0;                                  // the frame type
  // The payload length as the header gave it, also when the payload is withheld.
  uint32_t Length = 0;
  // When the frame went out whole, or had come in whole.
  std::chrono::system_clock::time_point Time;
  bool Redacted = false;  // the payload is a secret and withheld
  // The payload, empty when Redacted; valid only during the callback.
  std::span<const uint8_t> Payload;
};

// Called once per frame. Whatever it raises is caught and dropped: the frame has gone out or
// come in already, and the session goes on as if there were no trace.
using TraceCallback = std::function<void(const TraceFrame&)>;

// What TraceFileWriter does with a file that is at its path already.
enum class TraceFileMode : uint8_t {
  // A new, empty trace. A regular file of this process's user at the path is replaced: its name
  // is removed and a new file created in its place (a hard link to it elsewhere keeps the old
  // content). Anything else at the path is refused.
  Replace,
  // The records go after those of the trace file at the path, which must be a regular file of
  // this process's user holding a whole trace (the magic and whole records, or nothing at all).
  // Without a file there, a new one is created as by Replace.
  Append,
};

// A trace that writes each frame to the file at `Path`, flushed record by record, so a trace
// survives a crash of the application up to its last frame. The file is closed when the last copy
// of the callback goes.
//
// A trace holds whole requests and replies, so the file is private to the process's user: a new
// file is created exclusively (never through a name that appears meanwhile) with no access for
// anyone else (mode 0600 on POSIX, a DACL of that user alone on Windows), an appended file is
// made private if it was not, a symbolic link or other reparse point at the path is refused, never
// followed, as is a folder, a device, a pipe or another user's file, and the file is not inherited
// by child processes (close-on-exec; a handle that is not inheritable). Put it in a folder of
// your own: where others may create files, they can still make the path unusable.
//
// The path may be UTF-8 or UTF-16 (TextView). On POSIX a UTF-8 path is taken as the bytes it
// is (a file name need not be UTF-8 there) and a UTF-16 path is converted to UTF-8; on Windows a
// UTF-16 path goes to the system as it is, and a UTF-8 path is converted to UTF-16. A path that
// holds a NUL, UTF-8 that is not UTF-8 on Windows, and UTF-16 with an unpaired surrogate on
// POSIX (which has no UTF-8 form) are refused, never changed into the name of another file.
//
// Raises ClientError (InvalidArgument, with the system's error number where a system call
// failed) when the file cannot be opened, is refused, or (Append) holds no whole trace; a write
// that fails later is dropped.
QUORVEL_EXPORT TraceCallback TraceFileWriter(TextView Path, TraceFileMode Mode);
// TraceFileMode::Replace.
QUORVEL_EXPORT TraceCallback TraceFileWriter(TextView Path);

}  // namespace QuorvelCSC
