#pragma once
// Outbound HTTP on libcurl for the probe and the push: requests run on the
// blocking pool, end once the status line and headers are in (the body is
// never read), follow no redirect and trust only the built-in root bundle.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "error.hpp"

namespace corvane {

// How a client is built; what is not set stays at the client's defaults.
struct HttpClientOptions {
  // Limit of one request until its status line and headers have arrived.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::string user_agent;
};

struct HttpAnswer {
  long status = 0;
  // The standard phrase of the status, else the one the server sent.
  std::string reason;
  // "200 OK"; the code alone when there is no phrase.
  std::string status_text() const;
};

// A request that got no answer: unusable URL, transport, TLS or time limit.
struct HttpError : Error {
  using Error::Error;
};

class HttpClient {
 public:
  // Takes the proxy variables (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY,
  // also lower-case) from the environment now. Throws Error when libcurl
  // gives no handle.
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any status is an answer; throws HttpError when none arrives. Requests of
  // one client run one after another and may reuse its connection.
  boost::asio::awaitable<HttpAnswer> get(std::string url);
  boost::asio::awaitable<HttpAnswer> post(std::string url, std::string body,
                                          std::string content_type);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane
