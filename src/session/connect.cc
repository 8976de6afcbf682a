// Connect as the blocking Client drives it: the core's ConnectStep (session/steps.h) looped over
// blocking waits, which its Operation bounds and Cancel ends.
#include <exception>
#include <string>
#include <utility>

#include "quorvel/client.h"
#include "session/blocking.h"
#include "session/connector.h"
#include "session/drivers.h"
#include "session/errors.h"
#include "session/operation.h"
#include "session/session.h"
#include "session/steps.h"

namespace QuorvelCSC {

std::optional<ArchiveX> BlockingConnect(detail::Session& s, std::u16string_view server,
                                        int32_t port, std::u16string_view constr,
                                        const std::stop_token* stop) {
  // From here on Cancel reaches this Connect, and its deadline runs. TIMEOUT is not known yet;
  // the operation learns it once the connection string has been read. Every step is handed what
  // it needs; nothing else reaches the operation.
  Operation op(s.m_Operation, s.m_ConnectDeadline, 0, stop);
  try {
    core::ConnectStep step(s, server, port, constr);
    core::Io io = step.Resume(0);
    while (io.kind != core::Io::Done) {
      switch (io.kind) {
        case core::Io::Open: {
          op.SetTimeout(io.timeout);
          SocketHandle sock = 0;
          try {
            sock = InternalConnect(s.m_CallAss, io.host, io.port, io.timeout, &op);
          } catch (...) {
            io = step.Fail(std::current_exception());
            break;
          }
          io = step.Opened(sock);
          break;
        }
        case core::Io::Adopt:
          op.SetTimeout(io.timeout);
          op.Attach(io.sock);
          io = step.Resume(0);
          break;
        case core::Io::Drop:
          op.Detach();
          io = step.Resume(0);
          break;
        default: {
          size_t n = 0;
          try {
            n = Perform(s.m_Sock, io, &op);
          } catch (...) {
            io = step.Fail(std::current_exception());
            break;
          }
          io = step.Resume(n);
          break;
        }
      }
    }
    op.Finish();
    return std::move(step.result());
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    op.Detach();
    s.AbandonConnect(failure);
  }
}

}  // namespace QuorvelCSC
