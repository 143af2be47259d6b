// The query (form) reader of the history: its one rejection, and what it
// read reads the same when written plainly.
#include <string>

#include "check.hpp"
#include "web/body.hpp"

namespace {

using corvane::web::HistoryQuery;

std::optional<corvane::web::Reply> read(std::string_view q, HistoryQuery& out) {
  return corvane::web::read_query(q, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = corvane::fuzz::as_text(data, size);
  HistoryQuery got;
  auto rejected = read(in, got);
  if (rejected) {
    FUZZ_CHECK(rejected->status == 400);
    FUZZ_CHECK(rejected->body_view().starts_with("Failed to deserialize query string: "));
  }

  // Other names are ignored wherever they stand.
  HistoryQuery padded;
  auto rejected_padded = read("x=1&&" + std::string(in) + "&y", padded);
  FUZZ_CHECK(rejected_padded.has_value() == rejected.has_value());
  if (rejected) {
    FUZZ_CHECK(rejected_padded->body_view() == rejected->body_view());
    return 0;
  }
  FUZZ_CHECK(padded.days == got.days);

  if (got.days) {
    HistoryQuery plain;
    FUZZ_CHECK(!read("days=" + std::to_string(*got.days), plain));
    FUZZ_CHECK(plain.days == got.days);
    // A second days is a duplicate.
    HistoryQuery twice;
    FUZZ_CHECK(read(std::string(in) + "&days=1", twice).has_value());
  }
  return 0;
}
