/*
 * Checks that usable_cores follows the calling thread's CPU affinity, and that a thread pinned to
 * one core gets 2 runtime and 4 blocking threads.
 */
#include "runtime.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <thread>

namespace corvane {
namespace {

TEST(Runtime, UsableCoresFollowTheAffinityOfTheCaller) {
  EXPECT_GE(usable_cores(), 1u);
  EXPECT_LE(usable_cores(), std::max(1u, std::thread::hardware_concurrency()));
  unsigned pinned = 0;
  unsigned runtime = 0;
  unsigned blocking = 0;
  // Pinning is done on a throwaway thread because sched_setaffinity with pid 0 affects only the
  // caller, so the main thread's cores stay as they were.
  std::thread one_core([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    pinned = usable_cores();
    runtime = runtime_threads();
    blocking = blocking_threads();
  });
  one_core.join();
  EXPECT_EQ(pinned, 1u);
  // One core still gets the pools' floors.
  EXPECT_EQ(runtime, 2u);
  EXPECT_EQ(blocking, 4u);
}

}  // namespace
}  // namespace corvane
