// The target, Host and Origin rules. The input is up to three lines: a
// Host (also read as a request target), an Origin and a Sec-Fetch-Site.
// Case does not matter to them, an authority read prints back as one that
// reads the same, and a browser's request passes exactly when it names the
// daemon as the LAN does and comes from there.
#include "web/origin.hpp"

#include <optional>
#include <string>

#include "check.hpp"
#include "text.hpp"

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::web;
  const auto lines = corvane::fuzz::split(corvane::fuzz::as_text(data, size), '\n');
  const std::string_view host = lines[0];
  const std::string_view origin = lines.size() > 1 ? lines[1] : std::string_view();
  const std::optional<std::string_view> fetch_site =
      lines.size() > 2 ? std::optional<std::string_view>(lines[2]) : std::nullopt;

  const Target t = split_target(host);
  FUZZ_CHECK(t.path.find('?') == std::string_view::npos);
  FUZZ_CHECK(inside(t.query, host));
  if (inside(t.path, host) && t.path.data() == host.data()) {
    // Not in absolute form: the target is the path and the query as they stand.
    const auto q = host.find('?');
    FUZZ_CHECK(t.path == host.substr(0, q));
    FUZZ_CHECK(t.query == (q == std::string_view::npos ? "" : host.substr(q + 1)));
  } else {
    FUZZ_CHECK(t.path.starts_with('/'));
  }
  if (t.path.starts_with('/')) FUZZ_CHECK(split_target(t.path).path == t.path);

  if (auto a = parse_authority(host, 80)) {
    FUZZ_CHECK(!a->host.empty());
    FUZZ_CHECK(a->host == corvane::ascii_to_lower(a->host));
    FUZZ_CHECK(a->port <= 65535);
    auto again = parse_authority(a->host + ":" + std::to_string(a->port), 1);
    FUZZ_CHECK(again && again->host == a->host && again->port == a->port);
    if (host.find('/') == std::string_view::npos)
      FUZZ_CHECK(origin_matches_host("http://" + std::string(host), host));
  }

  FUZZ_CHECK(lan_host(host) == lan_host(upper(host)));
  const bool matches = origin_matches_host(origin, host);
  FUZZ_CHECK(origin_matches_host(upper(origin), host) == matches);
  FUZZ_CHECK(origin_matches_host(origin, upper(host)) == matches);

  FUZZ_CHECK(!cross_origin_refused({{}, std::nullopt, host}));
  FUZZ_CHECK(cross_origin_refused({{origin}, std::nullopt, host}) == !(lan_host(host) && matches));
  if (fetch_site) {
    const bool refused = cross_origin_refused({{origin}, fetch_site, host});
    FUZZ_CHECK(refused == cross_origin_refused({{}, fetch_site, host}));
    FUZZ_CHECK(refused == cross_origin_refused({{}, fetch_site, upper(host)}));
    if (!refused) FUZZ_CHECK(lan_host(host));
  }
  return 0;
}
