// The log filter directives: what is read writes back as directives that
// read the same, and nothing is let through at level off.
#include <array>

#include "check.hpp"
#include "log.hpp"

namespace {

const char* level_text(corvane::Level l) {
  static constexpr std::array<const char*, 6> names{"trace", "debug", "info",
                                                    "warn",  "error", "off"};
  return names.at(static_cast<std::size_t>(l));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = corvane::fuzz::as_text(data, size);
  auto filter = corvane::parse_log_filter(in);
  if (!filter) return 0;

  std::string text;
  for (const auto& [target, level] : filter->directives) {
    FUZZ_CHECK(target.find_first_of(",= \t") == std::string::npos);
    if (!text.empty()) text += ',';
    if (!target.empty()) text += target + "=";
    text += level_text(level);
  }
  auto again = corvane::parse_log_filter(text);
  FUZZ_CHECK(again && again->directives == filter->directives);

  for (std::string_view target : {"corvane", "corvane::monitor", "http::request", "x", ""}) {
    FUZZ_CHECK(!filter->enabled(target, corvane::Level::Off));
    // A level let through lets every higher level through.
    bool on = false;
    for (int l = 0; l < 5; ++l) {
      bool now = filter->enabled(target, static_cast<corvane::Level>(l));
      FUZZ_CHECK(!on || now);
      on = now;
    }
  }
  if (filter->directives.empty()) FUZZ_CHECK(!filter->enabled("corvane", corvane::Level::Error));
  return 0;
}
