// The readers of `ip route show default` and `ip route get` output.
#include <algorithm>

#include "check.hpp"
#include "gateway.hpp"

namespace {

void check_candidates(std::string_view in, const std::vector<corvane::RouteCandidate>& routes) {
  for (const auto& r : routes) {
    FUZZ_CHECK(!r.interface.empty());
    FUZZ_CHECK(r.interface.find_first_of(" \t\r\v\f\n") == std::string::npos);
    FUZZ_CHECK(!corvane::is_tunnel_interface(r.interface));
    FUZZ_CHECK(in.find(r.interface) != std::string_view::npos);
    // The gateway was written in strict dotted form, exactly as it prints.
    FUZZ_CHECK(in.find(r.gateway.to_string()) != std::string_view::npos);
  }
  auto best = corvane::pick_best_route(routes);
  FUZZ_CHECK(best.has_value() == !routes.empty());
  if (best) {
    FUZZ_CHECK(std::find(routes.begin(), routes.end(), *best) != routes.end());
    for (const auto& r : routes) FUZZ_CHECK(!corvane::route_candidate_less(r, *best));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = corvane::fuzz::as_text(data, size);
  const auto defaults = corvane::parse_default_routes(in);
  const auto lookup = corvane::parse_route_lookup(in);
  check_candidates(in, defaults);
  check_candidates(in, lookup);
  // A default line is a route line too: the defaults are a subsequence.
  auto it = lookup.begin();
  for (const auto& d : defaults) {
    it = std::find(it, lookup.end(), d);
    FUZZ_CHECK(it != lookup.end());
    ++it;
  }
  return 0;
}
