/*
 * Sizes the thread pools from the CPUs this process may run on, falling back to the hardware
 * count.
 */
#include "runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace corvane {

unsigned usable_cores() {
#if defined(__linux__)
  // Grows the set until it holds every CPU the kernel knows.
  for (int n = 1024; n <= 1 << 20; n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(n);
    if (::sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      if (count > 0) return static_cast<unsigned>(count);
      break;
    }
    CPU_FREE(set);
    // EINVAL means the kernel's CPU mask is larger than the set, so the loop doubles n; any other
    // error falls back.
    if (errno != EINVAL) break;
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned runtime_threads() {
  return std::max(2u, usable_cores());
}

unsigned blocking_threads() {
  return std::max(4u, usable_cores());
}

}  // namespace corvane
