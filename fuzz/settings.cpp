// The settings rules: stored texts in, settings out. Whatever the stored
// texts, the settings written back read as the same settings, and the
// written texts are a fixed point. The candidate list and the decimal rule
// round-trip on their own too.
#include "settings.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "check.hpp"

namespace {

using corvane::Settings;

// Looks a key up in (key, text) pairs, else gives its default text.
template <class Pairs>
std::string lookup_in(const Pairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return std::string(v);
  for (const auto& [k, v] : corvane::CONFIG_DEFAULTS)
    if (k == key) return std::string(v);
  FUZZ_CHECK(!"a key the settings do not know");
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = corvane::fuzz::as_text(data, size);
  // The stored texts, one per NUL-separated piece in storage order; missing
  // pieces are absent keys.
  auto pieces = corvane::fuzz::split(in, '\0');
  std::vector<std::pair<std::string_view, std::string_view>> stored;
  for (std::size_t i = 0; i < pieces.size() && i < corvane::CONFIG_DEFAULTS.size(); ++i)
    stored.emplace_back(corvane::CONFIG_DEFAULTS[i].first, pieces[i]);

  const Settings s =
      corvane::settings_from_texts([&](std::string_view k) { return lookup_in(stored, k); });
  const auto texts = corvane::settings_to_texts(s);
  FUZZ_CHECK(texts.size() == corvane::CONFIG_DEFAULTS.size());
  for (std::size_t i = 0; i < texts.size(); ++i)
    FUZZ_CHECK(texts[i].first == corvane::CONFIG_DEFAULTS[i].first);
  const Settings again =
      corvane::settings_from_texts([&](std::string_view k) { return lookup_in(texts, k); });
  FUZZ_CHECK(again == s);
  FUZZ_CHECK(corvane::settings_to_texts(again) == texts);

  // The candidate list: what is read writes back as JSON that reads the same.
  if (auto list = corvane::parse_string_list(in)) {
    auto written = corvane::write_string_list(*list);
    FUZZ_CHECK(corvane::parse_string_list(written) == list);
    FUZZ_CHECK(nlohmann::json::parse(written) == nlohmann::json(*list));
  }

  // The decimal rule: a value within the bound that prints back as itself
  // (up to the '+' and leading zeros).
  for (std::uint64_t max : {std::uint64_t{65535}, std::uint64_t{4294967295u}, ~std::uint64_t{0}}) {
    if (auto v = corvane::parse_decimal(in, max)) {
      FUZZ_CHECK(*v <= max);
      FUZZ_CHECK(corvane::parse_decimal(std::to_string(*v), max) == v);
    }
  }
  return 0;
}
