// Plays a hostile server: the input is every byte the server sends, written into one end of a
// real connected socket pair, whose write side is then shut down, so each run ends when the
// client has read everything there is. The client drives Call and the reset exchange over the
// other end. Every failure must be a ClientError (the pass-through rule's, for Call); nothing
// may crash, hang, read out of bounds, leak or commit memory the input never paid for.
//
// Input layout: byte 0 holds one bit per operation (1: Reset, 0: Call); byte 1 gives the number
// of operations (its low 3 bits, plus 1) and whether the client's calling component name is the
// library's own (bit 7); byte 2 is the frame type of each Call. The rest is what the server
// sends, cut at 32 KiB so it always fits the socket's buffer.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "quorvel/archive.h"
#include "quorvel/client.h"
#include "quorvel/client_error.h"
#include "session/client_access.h"
#include "session/errors.h"
#include "session/frames.h"

namespace {

using quorvel_fuzz::Check;
using quorvel_fuzz::Inspect;

using QuorvelCSC::ArchiveX;
using QuorvelCSC::Client;
using QuorvelCSC::ClientError;

constexpr size_t kMaxServerBytes = 32 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t resets = data[0];
  const int ops = 1 + (data[1] & 7);
  const bool libraryName = (data[1] & 0x80) != 0;
  const int32_t type = static_cast<int8_t>(data[2]);
  const uint8_t* server = data + 3;
  const size_t serverBytes = std::min(size - 3, kMaxServerBytes);

  int fds[2];
  Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  for (size_t done = 0; done < serverBytes;) {
    const ssize_t n = ::write(fds[1], server + done, serverBytes - done);
    Check(n > 0);
    done += static_cast<size_t>(n);
  }
  Check(::shutdown(fds[1], SHUT_WR) == 0);

  const std::optional<std::u16string> callAss =
      libraryName ? std::optional<std::u16string>(u"QuorvelCSC") : std::u16string(u"Other");
  {
    Client client(callAss);
    QuorvelCSC::ClientAccess::Sock(client) = static_cast<QuorvelCSC::SocketHandle>(fds[0]);
    ArchiveX request;
    request.AddInt32(42);
    request.Update();
    for (int i = 0; i < ops; ++i) {
      if (resets >> i & 1) {
        (void)QuorvelCSC::Reset(callAss, static_cast<QuorvelCSC::SocketHandle>(fds[0]));
        continue;
      }
      try {
        std::optional<ArchiveX> reply = client.Call(request, type);
        if (reply) Inspect(*reply);
      } catch (const ClientError& e) {
        // Under another calling component name only the general message comes through.
        if (!libraryName) Check(e.Message() == QuorvelCSC::kCommunicationError);
      }
    }
    // The socket pair is closed here, not by the Client.
    QuorvelCSC::ClientAccess::Sock(client) = 0;
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}
