#pragma once
// Errors are exceptions; context is added by nesting (std::throw_with_nested),
// so an error is a chain of messages, outermost first.
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Rethrows the exception being handled under `context`. Call inside a catch.
[[noreturn]] void rethrow_with(const std::string& context);

// The messages of an error and its nested causes, outermost first.
std::vector<std::string> error_chain(const std::exception& e);
std::vector<std::string> error_chain(std::exception_ptr e);

// The text written to standard error when start-up fails: "Error: ", the
// message and, when there are causes, the "Caused by:" block; ends in '\n'.
std::string format_exit_error(const std::vector<std::string>& chain);

// The outermost message of an exception_ptr ("unknown error" for non-std ones).
std::string top_message(std::exception_ptr e);

}  // namespace corvane
