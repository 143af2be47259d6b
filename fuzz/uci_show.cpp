// The `uci show passwall` reader: never fails, ids unique, nodes in label order.
#include <set>

#include "check.hpp"
#include "passwall.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = corvane::fuzz::as_text(data, size);
  const auto state = corvane::parse_passwall_show(in);

  // A repeated id makes insert return false, so the check fails on any duplicate.
  std::set<std::string> ids;
  for (std::size_t i = 0; i < state.nodes.size(); ++i) {
    const auto& n = state.nodes[i];
    FUZZ_CHECK(ids.insert(n.id).second);
    FUZZ_CHECK(in.find("passwall." + n.id) != std::string_view::npos);
    // Each label must not sort before the one ahead of it; equal labels pass.
    if (i > 0) FUZZ_CHECK(!corvane::node_label_less(n.label, state.nodes[i - 1].label));
  }
  if (state.selected) FUZZ_CHECK(!state.selected->empty());
  // A selected label may be given only when a selected id is set.
  if (auto label = corvane::selected_label(state)) FUZZ_CHECK(state.selected.has_value());
  return 0;
}
