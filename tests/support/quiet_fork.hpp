#pragma once
// A fork of the test process whose child goes on running code (no exec): the child gets only the
// forking thread, and a lock another thread held at that moment stays held in the child for good.
// The address sanitizer's allocator is such a lock, taken by a fake server's threads while they
// start or answer, so a child that allocates can hang. quiet_fork waits (up to two seconds)
// until every other thread of the process sleeps, then forks.

#include <sys/types.h>

namespace zorv::test {

pid_t quiet_fork();

}  // namespace zorv::test
