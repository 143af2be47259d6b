// The URL-test output reader: never fails, a latency only for a reachable node,
// and lines without a colon before the answer change nothing.
#include "check.hpp"
#include "passwall.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = corvane::fuzz::as_text(data, size);
  const auto got = corvane::parse_url_test_output(in);
  if (!got.reachable) FUZZ_CHECK(!got.latency_ms);
  if (in.find(':') == std::string_view::npos) FUZZ_CHECK(!got.reachable);
  FUZZ_CHECK(corvane::parse_url_test_output("curl said nothing\n\n" + std::string(in)) == got);
  return 0;
}
