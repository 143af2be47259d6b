// The JSON body readers of the four payloads. A body is accepted only when
// it is JSON; a rejection is one of the two framework answers; an accepted
// payload written back as JSON reads as the same payload.
#include <nlohmann/json.hpp>

#include "check.hpp"
#include "text.hpp"
#include "web/body.hpp"

namespace {

namespace web = corvane::web;
using nlohmann::json;

// Every rejection must be plain text in valid UTF-8 with one of the two fixed prefixes: 400 for a
// body that does not parse, 422 for JSON of the wrong shape.
void check_rejection(std::string_view body, const web::Reply& r) {
  FUZZ_CHECK(r.header("Content-Type") == std::string_view(web::PLAIN_TEXT));
  FUZZ_CHECK(corvane::is_valid_utf8(r.body_view()));
  if (r.status == 400) {
    FUZZ_CHECK(r.body_view().starts_with("Failed to parse the request body as JSON: "));
  } else {
    FUZZ_CHECK(r.status == 422);
    FUZZ_CHECK(
        r.body_view().starts_with("Failed to deserialize the JSON body into the target type: "));
    FUZZ_CHECK(json::accept(body));  // only well-formed JSON gets as far as its shape
  }
}

// An absent string writes as JSON null, so the round trip below requires the reader to take null
// as absent.
json opt(const std::optional<std::string>& v) {
  return v ? json(*v) : json(nullptr);
}

// Reads the body into a fresh payload; an accepted body must be well-formed JSON, and the payload
// written back by write and dumped must be accepted again and equal by same.
template <class Payload, class Write, class Same>
void check(std::string_view body, Write write, Same same) {
  Payload p;
  // read_json gives a reply only when it rejects; an empty result means p was filled.
  if (auto r = web::read_json(body, p)) {
    check_rejection(body, *r);
    return;
  }
  // A body the reader accepts must also pass the library's strict parse.
  FUZZ_CHECK(json::accept(body));
  const std::string written = write(p).dump();
  Payload again;
  // The written text is compact JSON holding only the written fields, so it must read without
  // rejection.
  FUZZ_CHECK(!web::read_json(written, again));
  FUZZ_CHECK(same(p, again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = corvane::fuzz::as_text(data, size);
  // Each input goes to all four readers; one that a reader rejects still runs through the others.
  check<web::SwitchPayload>(
      body,
      [](const web::SwitchPayload& p) {
        return json{{"node_id", p.node_id}};
      },
      [](const auto& a, const auto& b) { return a.node_id == b.node_id; });
  check<web::TestNodePayload>(
      body,
      [](const web::TestNodePayload& p) {
        return json{{"node_id", p.node_id}};
      },
      [](const auto& a, const auto& b) { return a.node_id == b.node_id; });
  check<web::AutoPayload>(
      body,
      [](const web::AutoPayload& p) {
        return json{{"auto_switch_enabled", p.auto_switch_enabled},
                    {"candidate_nodes", p.candidate_nodes}};
      },
      [](const auto& a, const auto& b) {
        return a.auto_switch_enabled == b.auto_switch_enabled &&
               a.candidate_nodes == b.candidate_nodes;
      });
  // Fifteen fields are written, the three optional texts through opt and the rest as their own
  // JSON types, and same compares the same fifteen.
  check<web::SettingsPayload>(
      body,
      [](const web::SettingsPayload& p) {
        return json{{"check_interval_min", p.check_interval_min},
                    {"fail_threshold", p.fail_threshold},
                    {"cooldown_min", p.cooldown_min},
                    {"ssh_port", p.ssh_port},
                    {"ssh_user", opt(p.ssh_user)},
                    {"ssh_auth_mode", p.ssh_auth_mode},
                    {"ssh_password", opt(p.ssh_password)},
                    {"ssh_key_path", p.ssh_key_path},
                    {"gateway_override", p.gateway_override},
                    {"gen204_url", p.gen204_url},
                    {"candidate_nodes", p.candidate_nodes},
                    {"auto_switch_enabled", p.auto_switch_enabled},
                    {"push_url", p.push_url},
                    {"push_interval_min", p.push_interval_min},
                    {"listen_addr", opt(p.listen_addr)}};
      },
      [](const web::SettingsPayload& a, const web::SettingsPayload& b) {
        return a.check_interval_min == b.check_interval_min &&
               a.fail_threshold == b.fail_threshold && a.cooldown_min == b.cooldown_min &&
               a.ssh_port == b.ssh_port && a.ssh_user == b.ssh_user &&
               a.ssh_auth_mode == b.ssh_auth_mode && a.ssh_password == b.ssh_password &&
               a.ssh_key_path == b.ssh_key_path && a.gateway_override == b.gateway_override &&
               a.gen204_url == b.gen204_url && a.candidate_nodes == b.candidate_nodes &&
               a.auto_switch_enabled == b.auto_switch_enabled && a.push_url == b.push_url &&
               a.push_interval_min == b.push_interval_min && a.listen_addr == b.listen_addr;
      });
  // FUZZ_CHECK aborts on a broken property, so every input that gets here passed.
  return 0;
}
