/*
 * Creates the blocking pool on first use, sized by blocking_threads().
 */
#include "blocking.hpp"

#include "runtime.hpp"

namespace corvane {

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(blocking_threads());
  return pool;
}

}  // namespace corvane
