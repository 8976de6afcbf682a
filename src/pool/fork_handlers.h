// The order of the pool's and the timers' fork handlers. Around a fork() the forking thread must
// take the pool's locks before any schedule lock, as every other path does; prepare handlers run
// in the reverse order of registration, so the timers' handlers are registered first. Both are
// registered while the library is loaded, before the application can have threads, so that no
// fork can catch a registration, or the creation of what a handler guards, half done.
#pragma once

namespace QuorvelCSC {

// Registers the fork handlers of every CSingleTimer of the process, once. Call while the
// process has one thread (the pool calls it during its static initialisation).
void RegisterTimerForkHandlers();

}  // namespace QuorvelCSC
