// Stopping points for the crash tests. With PRT_TEST_STOP=<name> in the environment,
// Test_Point(<name>) stops the calling process (SIGSTOP) so that a test can kill it at
// exactly that point rather than by timing luck. Without the variable a call costs one
// comparison.
#pragma once

namespace prtlink {

void Test_Point(const char* name);

}  // namespace prtlink
