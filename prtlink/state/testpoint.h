// Stopping points for the crash tests. With PRT_TEST_STOP=<name> in the environment,
// Test_Point(<name>) stops the calling process (SIGSTOP) so that a test can kill it at
// exactly that point rather than by timing luck.
//
// Only the test variant of the driver (the static library that tests and their helper
// processes link, built with PRT_TEST_POINTS) has them. In the shared library that is
// installed a call is nothing at all: no process that loads it can be made to stop itself,
// holding the driver's locks, by its environment.
#pragma once

namespace prtlink {

#ifdef PRT_TEST_POINTS
void Test_Point(const char* name);
#else
// Gone with its argument: not even the point's name is left in the library, whatever the
// optimisation.
#define Test_Point(name) static_cast<void>(0)
#endif

}  // namespace prtlink
