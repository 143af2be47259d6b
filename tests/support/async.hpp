#pragma once
// Test helpers: run a coroutine to its end on a fresh runtime, temp folders.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::test {

namespace asio = boost::asio;

// Returns once every thread of the blocking pool has finished the task it was
// running when called. A pool task hands its result back by posting to the
// runtime, and that post still touches the runtime after the result is seen:
// a runtime may only be destroyed after this.
void drain_blocking_pool();

// Runs the coroutine made by `make(io)` on an io_context driven by `threads`
// threads and returns its result (or rethrows its exception).
template <class Make>
auto run_async(Make make, unsigned threads = 2) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, make(io), asio::use_future);
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  fut.wait();
  io.stop();
  for (auto& t : pool) t.join();
  drain_blocking_pool();
  return fut.get();
}

// A fresh folder, removed at the end. It lies in a corvane-test-* folder of
// this process under the system's temporary folder, which is removed once
// the process has ended, even by _Exit, an abort or SIGKILL.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace corvane::test
