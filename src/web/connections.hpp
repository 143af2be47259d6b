#pragma once
// The open connections of every listener of one HTTP front, oldest first,
// under one cap: past it a new connection closes the oldest one that has no
// request in progress, so that slow or idle clients cannot hold every
// descriptor of the process.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace corvane::web {

// Where a connection is in its request.
enum class Phase {
  Idle,  // waiting for the first byte of a request
  Head,  // reading a request head
  Busy,  // from a read head until its answer is written
};

struct Connection {
  explicit Connection(boost::asio::any_io_executor s) : strand(std::move(s)) {}
  const boost::asio::any_io_executor strand;  // the connection's own
  std::atomic<Phase> phase{Phase::Idle};
  // Asked to close: it ends after its current answer, at once when it has none.
  std::atomic<bool> closing{false};
  // Set and called on the strand while the stream lives: ends its read.
  std::function<void()> cancel;

 private:
  friend class Connections;
  std::list<std::shared_ptr<Connection>>::iterator where_;  // under the list's lock
};

class Connections {
 public:
  // `cap` 0: half the descriptor limit, or all but 1024 of a large one,
  // read anew at each use; the rest stays for the probe, the push, the
  // router commands and the database.
  explicit Connections(std::size_t cap = 0) : fixed_cap_(cap) {}

  // True when the cap is reached and every connection has a request in
  // progress, or when the connections still open, those asked to close
  // included, hold half of the descriptors the cap leaves for the rest.
  bool full_of_busy();
  // Counts a new connection served on `strand`; at the cap, first asks the
  // oldest one without a request in progress to close.
  std::shared_ptr<Connection> admit(boost::asio::any_io_executor strand);
  void remove(const std::shared_ptr<Connection>& c);

 private:
  struct Limits {
    std::size_t cap;      // connections not asked to close
    std::size_t ceiling;  // connections still open
  };
  Limits read_limits() const;
  static bool evictable(const Connection& c);

  const std::size_t fixed_cap_;
  std::mutex mutex_;
  std::list<std::shared_ptr<Connection>> live_;
  std::size_t closing_ = 0;  // of live_, those asked to close
};

}  // namespace corvane::web
