#pragma once
// The process's pool of blocking threads, and running work on it from a task.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace corvane {

// The process's pool of blocking threads (SQLite, curl, file reads).
boost::asio::thread_pool& blocking_pool();

// Runs `work` on the blocking pool and resumes the caller on its own
// executor. The work's exceptions pass through unchanged. (Built on a plain
// initiation, not a coroutine lambda: g++ 12 mishandles captured state there.)
template <class F>
auto run_blocking(F work) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                       void(std::exception_ptr)>(
        [](auto handler, F w) {
          auto ex = boost::asio::get_associated_executor(handler);
          boost::asio::post(
              blocking_pool(), [h = std::move(handler), w = std::move(w), ex]() mutable {
                std::exception_ptr ep;
                try {
                  w();
                } catch (...) {
                  ep = std::current_exception();
                }
                boost::asio::post(ex, [h = std::move(h), ep]() mutable { std::move(h)(ep); });
              });
        },
        boost::asio::use_awaitable, std::move(work));
  } else {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                       void(std::exception_ptr, R)>(
        [](auto handler, F w) {
          auto ex = boost::asio::get_associated_executor(handler);
          boost::asio::post(
              blocking_pool(), [h = std::move(handler), w = std::move(w), ex]() mutable {
                std::exception_ptr ep;
                std::optional<R> r;
                try {
                  r.emplace(w());
                } catch (...) {
                  ep = std::current_exception();
                }
                boost::asio::post(ex, [h = std::move(h), ep, r = std::move(r)]() mutable {
                  std::move(h)(ep, r ? std::move(*r) : R{});
                });
              });
        },
        boost::asio::use_awaitable, std::move(work));
  }
}

}  // namespace corvane
