#pragma once
// The one way this program writes JSON text: compact, with invalid UTF-8
// replaced by U+FFFD. Answers written directly promise these bytes.
#include <string>

namespace corvane {

// J is nlohmann::json or nlohmann::ordered_json.
template <class J>
std::string json_text(const J& j) {
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

}  // namespace corvane
