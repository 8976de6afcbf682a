// Whether the test runs under Wine, for the few cases Wine cannot run: those tests skip with a
// message naming the Wine limit rather than pass.
#pragma once

namespace quorvel_test {

// True in a Windows build running under Wine; false everywhere else.
bool RunningUnderWine();

}  // namespace quorvel_test
