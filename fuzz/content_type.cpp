// The content-type check: accepted only for application/json and
// application/*+json, and the media type's case does not matter.
#include <optional>

#include "check.hpp"
#include "web/body.hpp"

namespace {

bool istarts_with(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = corvane::fuzz::as_text(data, size);
  FUZZ_CHECK(!corvane::web::is_json_content_type(std::nullopt));
  const bool ok = corvane::web::is_json_content_type(in);
  if (ok) {
    FUZZ_CHECK(istarts_with(in, "application/"));
    auto subtype =
        in.substr(12, in.find(';') == std::string_view::npos ? in.npos : in.find(';') - 12);
    while (!subtype.empty() && (subtype.back() == ' ' || subtype.back() == '\t'))
      subtype.remove_suffix(1);
    FUZZ_CHECK(subtype.size() >= 4 && istarts_with(subtype.substr(subtype.size() - 4), "json"));
    FUZZ_CHECK(subtype.size() == 4 || subtype[subtype.size() - 5] == '+');
  }
  // Upper-casing the type and subtype (all before the first ';') changes nothing.
  std::string upper(in);
  for (std::size_t i = 0; i < upper.size() && upper[i] != ';'; ++i)
    if (upper[i] >= 'a' && upper[i] <= 'z') upper[i] = static_cast<char>(upper[i] - 'a' + 'A');
  FUZZ_CHECK(corvane::web::is_json_content_type(upper) == ok);
  return 0;
}
