// The library's worker threads and the end of the process (POSIX): each case runs in a child
// process, since what it looks at is what that process's exit does.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include "session/async_work.h"

namespace {

// A process that exits normally ends its idle workers and waits for them, so what their threads
// hold is released (a leak checker at exit would otherwise find every worker's thread-local
// caches and the security libraries' thread-specific data). A child process runs one job that
// leaves a thread-local object on its worker, then exits at once: the object's destructor runs
// before the exit is over. Before, the worker sat idle for its 10 s and the exit never ended it.
TEST(RunOffLoop, AnExitEndsTheIdleWorkersAndWaitsForThem) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    static int s_Out = fds[1];
    std::promise<void> ran;
    QuorvelCSC::RunOffLoop([&ran] {
      struct Marker {
        ~Marker() { (void)!::write(s_Out, "x", 1); }
      };
      thread_local Marker marker;
      (void)&marker;
      ran.set_value();
    });
    ran.get_future().wait();
    std::exit(0);
  }
  ::close(fds[1]);
  char got = 0;
  const ssize_t n = ::read(fds[0], &got, 1);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(n, 1) << "the worker's thread was not ended by the exit";
}

}  // namespace
