#include "support/async.hpp"

#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "blocking.hpp"
#include "runtime.hpp"

namespace corvane::test {

void drain_blocking_pool() {
  // One task per pool thread (the pool's own size), each held until all have
  // started: then every thread has left whatever it ran before.
  const unsigned threads = corvane::blocking_threads();
  struct Rendezvous {
    std::mutex m;
    std::condition_variable cv;
    unsigned arrived = 0;
    unsigned left = 0;
  };
  auto r = std::make_shared<Rendezvous>();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (unsigned i = 0; i < threads; ++i) {
    asio::post(corvane::blocking_pool(), [r, threads, deadline] {
      std::unique_lock lock(r->m);
      ++r->arrived;
      r->cv.notify_all();
      r->cv.wait_until(lock, deadline, [&] { return r->arrived >= threads; });
      ++r->left;
      r->cv.notify_all();
    });
  }
  std::unique_lock lock(r->m);
  r->cv.wait_until(lock, deadline + std::chrono::seconds(1), [&] { return r->left == threads; });
  if (r->left < threads || r->arrived < threads)
    throw std::runtime_error("the blocking pool stayed busy for a minute");
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace corvane::test
