#pragma once
// The request-logging events of one request, under the target of the HTTP
// layer: "started processing request" when it is made, "finished processing
// request" and, for a 5xx answer, "response failed" once the answer is known.
#include <chrono>
#include <string_view>

namespace corvane::web {

class RequestLog {
 public:
  // Refers to the texts of the request's head, which must outlive it.
  RequestLog(std::string_view method, std::string_view uri, unsigned version);
  void answered(unsigned status) const;

 private:
  std::chrono::steady_clock::time_point started_;
  std::string_view method_;
  std::string_view uri_;
  unsigned version_;
};

}  // namespace corvane::web
