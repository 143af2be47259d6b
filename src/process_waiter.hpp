#pragma once
// For the tests only: how the runner learns that a child has ended.

namespace corvane {

// Wait for children through a waiter thread instead of a pidfd, the way
// systems without pidfds do.
void force_thread_waiter(bool on);

}  // namespace corvane
