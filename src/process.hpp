#pragma once
// Child processes: started with posix_spawnp, both output pipes read at once,
// under a time limit. A child that outlives its limit or its caller is never
// killed: its pipes are closed and it is reaped in the background.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"

namespace corvane {

// The most collected of each output stream (stdout and stderr apart); a
// child that writes more fails the run with "output exceeds 16 MiB".
inline constexpr std::size_t MAX_OUTPUT_BYTES = 16 * 1024 * 1024;

struct ProcessSpec {
  std::string program;            // looked up through PATH
  std::vector<std::string> args;  // without the program name
  // Added to the inherited environment, replacing variables of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  bool stdin_null = true;                   // false: the child shares the daemon's standard input
  bool new_session = false;                 // the child calls setsid (no controlling terminal)
  std::chrono::milliseconds timeout{5000};  // counted from just after the start
};

struct ProcessOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  int code = 0;  // -1 when ended by a signal
};

// The limit passed before the child ended and both pipes reached their end.
struct ProcessTimeout : Error {
  ProcessTimeout() : Error("timed out") {}
};

// Starting the child, waiting for it or reading its output failed; what() is
// the operating system's message, or "output exceeds 16 MiB" when a stream
// passed MAX_OUTPUT_BYTES (the child is then left as on a time-out).
struct ProcessFailure : Error {
  using Error::Error;
};

// Throws ProcessTimeout or ProcessFailure (also, with the system's text for
// ECANCELED, once the daemon's shutdown has begun: no child starts then);
// when the caller cancels, the cancellation error passes through. No runtime
// thread blocks while it runs.
boost::asio::awaitable<ProcessOutput> run_process(ProcessSpec spec);

}  // namespace corvane
