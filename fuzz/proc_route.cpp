// The reader of the kernel's route table text (/proc/net/route).
#include <algorithm>

#include "check.hpp"
#include "gateway.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = corvane::fuzz::as_text(data, size);
  const auto routes = corvane::parse_proc_net_route(in);
  // The first line is the header: a route on it is never read.
  auto first_nl = in.find('\n');
  if (first_nl == std::string_view::npos) FUZZ_CHECK(routes.empty());
  for (const auto& r : routes) {
    FUZZ_CHECK(!r.interface.empty());
    FUZZ_CHECK(!corvane::is_tunnel_interface(r.interface));
    FUZZ_CHECK(!r.gateway.is_unspecified());
    FUZZ_CHECK(in.find(r.interface) != std::string_view::npos);
  }
  auto best = corvane::pick_best_route(routes);
  FUZZ_CHECK(best.has_value() == !routes.empty());
  if (best) {
    FUZZ_CHECK(std::find(routes.begin(), routes.end(), *best) != routes.end());
    for (const auto& r : routes) FUZZ_CHECK(!corvane::route_candidate_less(r, *best));
  }
  // Another header line in front only shifts the table down by one.
  FUZZ_CHECK(
      corvane::parse_proc_net_route("Iface\tDestination\tGateway\n" + std::string(in)).size() >=
      routes.size());
  return 0;
}
