/*
 * Builds and prints error chains. rethrow_with nests the exception being handled under a new
 * Error, and collect walks the nested causes outermost first. format_exit_error renders the chain
 * for standard error, indenting each cause and its continuation lines.
 */
#include "error.hpp"

#include <fmt/format.h>

namespace corvane {

void rethrow_with(const std::string& context) {
  std::throw_with_nested(Error(context));
}

namespace {
void collect(const std::exception& e, std::vector<std::string>& out) {
  out.emplace_back(e.what());
  try {
    // Throws the nested cause, if there is one; a cause that is not a std::exception ends the
    // chain as "unknown error".
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    collect(inner, out);
  } catch (...) {
    out.emplace_back("unknown error");
  }
}

// Appends each line of `text` ending in '\n', with `first` before the first line and `rest` before
// later ones; empty text still gives one line.
void append_indented(std::string& out, const std::string& text, const std::string& first,
                     const std::string& rest) {
  std::string::size_type start = 0;
  bool head = true;
  for (;;) {
    auto nl = text.find('\n', start);
    out += head ? first : rest;
    out.append(text, start, nl == std::string::npos ? std::string::npos : nl - start);
    out += '\n';
    head = false;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}
}  // namespace

std::vector<std::string> error_chain(const std::exception& e) {
  std::vector<std::string> out;
  collect(e, out);
  return out;
}

std::vector<std::string> error_chain(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return error_chain(ex);
  } catch (...) {
    return {"unknown error"};
  }
}

std::string top_message(std::exception_ptr e) {
  // Both error_chain overloads return at least one message, so front() always has an element.
  return error_chain(e).front();
}

std::string format_exit_error(const std::vector<std::string>& chain) {
  std::string out = "Error: ";
  if (chain.empty()) return out + "\n";
  // The message itself may span lines; later lines are not indented.
  out += chain.front();
  out += '\n';
  if (chain.size() == 1) return out;
  out += "\nCaused by:\n";
  // With three or more messages, causes are numbered from 0 and right-aligned in five columns, as
  // "    0: ". Continuation lines get seven spaces so they align under the text.
  const bool numbered = chain.size() > 2;
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (numbered) {
      append_indented(out, chain[i], fmt::format("{:>5}: ", i - 1), std::string(7, ' '));
    } else {
      append_indented(out, chain[i], "    ", "    ");
    }
  }
  return out;
}

}  // namespace corvane
