#pragma once
// The runtime's shape: how many threads each pool gets, and the one stop
// that the owner of the runtime decides and hands down.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <memory>

namespace corvane {

// The cores this process may run on (its CPU affinity as the calling
// thread sees it), else the machine's count; at least 1.
unsigned usable_cores();

// Threads of the io_context: at least 2, so that a wait never stalls it.
unsigned runtime_threads();
// Threads of the blocking pool: at least 4, for SQLite, curl and file reads.
unsigned blocking_threads();

// A stop that is requested once and seen by every copy: a wait on it
// completes at the request, or at once when it came before. Safe from any
// thread.
class Stop {
 public:
  explicit Stop(boost::asio::any_io_executor ex);
  void request() const;
  boost::asio::awaitable<void> wait() const;

 private:
  // Closed by the request: a closed channel ends every receive, later ones too.
  std::shared_ptr<boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>>
      ended_;
};

}  // namespace corvane
