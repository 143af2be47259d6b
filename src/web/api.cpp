#include "web/api.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <variant>

#include "db.hpp"
#include "error.hpp"
#include "gateway.hpp"
#include "history.hpp"
#include "history_json.hpp"
#include "json_text.hpp"
#include "lost_rows.hpp"
#include "passwall.hpp"
#include "report.hpp"
#include "text.hpp"

namespace corvane::web {

namespace {

// Lambdas with captures are named before they go into a co_await expression:
// g++ 12 destroys such a temporary twice.

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::int64_t HISTORY_MAX_DAYS = 90;
constexpr const char* NO_TARGET = "no gateway/ssh configured yet";
constexpr const char* NO_TARGET_SSH_TEST = "no gateway detected; set one in Settings";
constexpr const char* PASSWORD_AGAIN = "enter the SSH password again: the router's address changed";

template <class J>
Reply ok_json(const J& j) {
  return json_reply(200, json_text(j));
}

// The kinds of failure a handler answers with.
enum class Failed {
  Store,     // a database task
  Router,    // an SSH or router command
  NoTarget,  // no gateway known yet
};

// The one place where a kind of failure becomes its answer.
Reply failure_reply(Failed kind, std::string_view message) {
  switch (kind) {
    case Failed::Store:
      return api_error(500, message);
    case Failed::Router:
      return api_error(502, message);
    case Failed::NoTarget:
      return api_error(503, message);
  }
  return api_error(500, message);
}

// The value of an awaited operation, or the answer to its failure.
template <class T>
class Attempt {
 public:
  Attempt(T value) : v_(std::move(value)) {}
  Attempt(Reply failed) : v_(std::move(failed)) {}
  // The answer to the failure, or null when the operation succeeded.
  Reply* failed() { return std::get_if<Reply>(&v_); }
  T& value() { return std::get<T>(v_); }

 private:
  std::variant<T, Reply> v_;
};

// Awaits `op`; its failure becomes the answer of that kind with the
// outermost message of the error.
template <class T>
asio::awaitable<Attempt<T>> attempt(Failed kind, asio::awaitable<T> op) {
  std::exception_ptr failure;
  try {
    co_return Attempt<T>(co_await std::move(op));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return Attempt<T>(failure_reply(kind, top_message(failure)));
}

// As above for an operation without a value: the answer to its failure, or
// nothing.
asio::awaitable<std::optional<Reply>> attempt(Failed kind, asio::awaitable<void> op) {
  std::exception_ptr failure;
  try {
    co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return failure_reply(kind, top_message(failure));
  co_return std::nullopt;
}

// Awaits the write of a row: its failure changes nothing in the answer and
// is told only in the log.
asio::awaitable<void> record_row(RowKind kind, asio::awaitable<void> op) {
  try {
    co_await std::move(op);
  } catch (...) {
    report_lost_row(kind, std::current_exception());
  }
}

template <class T>
json optional_json(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

json node_object(const Node& n) {
  json o = json::object();
  o["host"] = optional_json(n.host);
  o["id"] = n.id;
  o["kind"] = optional_json(n.kind);
  o["label"] = n.label;
  return o;
}

json gateway_json(const std::optional<asio::ip::address_v4>& gw) {
  return gw ? json(gw->to_string()) : json(nullptr);
}

void apply_settings(Settings& s, SettingsPayload p) {
  s.check_interval_min = p.check_interval_min == 0 ? 1 : p.check_interval_min;
  s.fail_threshold = p.fail_threshold == 0 ? 1 : p.fail_threshold;
  s.cooldown_min = p.cooldown_min;
  s.ssh_port = p.ssh_port;
  if (p.ssh_user && !trim(*p.ssh_user).empty()) s.ssh_user = std::string(trim(*p.ssh_user));
  s.ssh_auth_mode = parse_ssh_auth_mode(p.ssh_auth_mode);
  if (p.ssh_password && !p.ssh_password->empty()) s.ssh_password = std::move(*p.ssh_password);
  s.ssh_key_path = std::move(p.ssh_key_path);
  s.gateway_override = std::move(p.gateway_override);
  s.gen204_url =
      trim(p.gen204_url).empty() ? std::string(DEFAULT_GEN204_URL) : std::move(p.gen204_url);
  s.candidate_nodes = std::move(p.candidate_nodes);
  s.auto_switch_enabled = p.auto_switch_enabled;
  s.push_url = std::move(p.push_url);
  s.push_interval_min = p.push_interval_min == 0 ? 1 : p.push_interval_min;
  if (p.listen_addr && !trim(*p.listen_addr).empty())
    s.listen_addr = std::string(trim(*p.listen_addr));
}

// Writes all fifteen settings: the answer to its failure, or nothing.
asio::awaitable<std::optional<Reply>> save(const AppState& state, const Settings& next) {
  auto work = [next](const Db& db) { save_settings(db, next); };
  co_return co_await attempt(Failed::Store, run_db(state.db, std::move(work)));
}

}  // namespace

Reply api_error(unsigned status, std::string_view message) {
  json body = json::object();
  body["error"] = std::string(message);
  body["ok"] = false;
  return json_reply(status, json_text(body));
}

json settings_view_to_json(const SettingsView& v) {
  json o = json::object();
  o["auto_switch_enabled"] = v.auto_switch_enabled;
  o["candidate_nodes"] = v.candidate_nodes;
  o["check_interval_min"] = v.check_interval_min;
  o["cooldown_min"] = v.cooldown_min;
  o["fail_threshold"] = v.fail_threshold;
  o["gateway_override"] = v.gateway_override;
  o["gen204_url"] = v.gen204_url;
  o["listen_addr"] = v.listen_addr;
  o["push_interval_min"] = v.push_interval_min;
  o["push_url"] = v.push_url;
  o["ssh_auth_mode"] = std::string(ssh_auth_mode_name(v.ssh_auth_mode));
  o["ssh_key_path"] = v.ssh_key_path;
  o["ssh_password_set"] = v.ssh_password_set;
  o["ssh_port"] = v.ssh_port;
  o["ssh_user"] = v.ssh_user;
  return o;
}

asio::awaitable<Reply> get_status(AppState state) {
  StatusReport report = co_await build_status_report(state);
  co_return ok_json(report_json(report));
}

asio::awaitable<Reply> get_nodes(AppState state) {
  const MonitorStatus status = state.status->get();
  auto [auto_switch, candidates] = state.settings->read(
      [](const Settings& s) { return std::make_pair(s.auto_switch_enabled, s.candidate_nodes); });

  json nodes = json::array();
  json selected = nullptr;
  json label = nullptr;
  json updated_at = nullptr;
  if (const auto& pw = status.passwall_state) {
    for (const auto& n : pw->nodes) nodes.push_back(node_object(n));
    selected = optional_json(pw->selected);
    label = optional_json(selected_label(*pw));
    updated_at = optional_json(status.updated_at);
  }
  json body = json::object();
  body["auto_switch_enabled"] = auto_switch;
  body["candidate_nodes"] = candidates;
  body["nodes"] = std::move(nodes);
  body["selected"] = std::move(selected);
  body["selected_label"] = std::move(label);
  body["updated_at"] = std::move(updated_at);
  co_return ok_json(body);
}

asio::awaitable<Reply> get_stats(AppState state) {
  auto work = [answers = state.answers](const Db& db) { return stats_answer(db, *answers); };
  auto stats = co_await attempt(Failed::Store, run_db(state.db, std::move(work)));
  if (auto* failed = stats.failed()) co_return std::move(*failed);
  co_return json_reply(200, std::move(stats.value()));
}

asio::awaitable<Reply> get_history(AppState state, HistoryQuery query) {
  const std::int64_t days =
      std::clamp<std::int64_t>(query.days.value_or(HISTORY_MAX_DAYS), 1, HISTORY_MAX_DAYS);
  auto work = [days, answers = state.answers](const Db& db) {
    return history_answer(db, *answers, days);
  };
  auto history = co_await attempt(Failed::Store, run_db(state.db, std::move(work)));
  if (auto* failed = history.failed()) co_return std::move(*failed);
  co_return json_reply(200, std::move(history.value()));
}

asio::awaitable<Reply> get_settings(AppState state) {
  // The gateway is read inside the settings read lock: settings before gateway.
  json body = state.settings->read([&](const Settings& s) {
    json o = json::object();
    o["detected_gateway"] = gateway_json(state.gateway->get());
    o["settings"] = settings_view_to_json(settings_view(s));
    return o;
  });
  co_return ok_json(body);
}

asio::awaitable<Reply> post_settings(AppState state, SettingsPayload payload) {
  auto serial = co_await state.save_lock->lock();
  const Settings current = state.settings->get();
  Settings next = current;
  const bool password_sent = payload.ssh_password && !payload.ssh_password->empty();
  apply_settings(next, std::move(payload));
  // A stored password goes only to the router it was saved for, whatever
  // the order of saves: a key mode that moves the login drops it.
  switch (stored_password_rule(current, next, password_sent)) {
    case StoredPassword::Refuse:
      co_return api_error(422, PASSWORD_AGAIN);
    case StoredPassword::Drop:
      next.ssh_password.clear();
      break;
    case StoredPassword::Keep:
      break;
  }
  if (auto failed = co_await save(state, next)) co_return std::move(*failed);

  std::optional<asio::ip::address_v4> gateway;
  try {
    gateway = co_await detect_gateway(next.gateway_override);
  } catch (...) {
    // A failed detection only empties the known gateway.
  }
  // Until here every reader sees the previous save whole: a password just
  // typed must not meet the gateway it was not typed for.
  state.replace_settings_and_gateway(next, gateway);
  serial.release();
  state.kick->notify();

  json body = json::object();
  body["detected_gateway"] = gateway_json(gateway);
  body["ok"] = true;
  body["settings"] = settings_view_to_json(settings_view(next));
  co_return ok_json(body);
}

asio::awaitable<Reply> post_auto(AppState state, AutoPayload payload) {
  auto serial = co_await state.save_lock->lock();
  Settings next = state.settings->get();
  next.auto_switch_enabled = payload.auto_switch_enabled;
  next.candidate_nodes = std::move(payload.candidate_nodes);
  if (auto failed = co_await save(state, next)) co_return std::move(*failed);
  state.settings->set(next);
  serial.release();

  json body = json::object();
  body["auto_switch_enabled"] = next.auto_switch_enabled;
  body["candidate_nodes"] = next.candidate_nodes;
  body["ok"] = true;
  co_return ok_json(body);
}

asio::awaitable<Reply> post_switch(AppState state, SwitchPayload payload) {
  // Held until the answer is built, so that a monitor cycle and another
  // manual switch wait for this one.
  auto held = co_await state.switch_lock->lock();
  auto target = state.ssh_target();
  if (!target) co_return failure_reply(Failed::NoTarget, NO_TARGET);

  const std::optional<std::string> from =
      state.status->read([](const MonitorStatus& s) -> std::optional<std::string> {
        return s.passwall_state ? s.passwall_state->selected : std::nullopt;
      });

  auto read_back = co_await attempt(Failed::Router, switch_node(*target, payload.node_id));
  if (auto* failed = read_back.failed()) co_return std::move(*failed);

  const std::string to = read_back.value().value_or(payload.node_id);
  // A lost history row changes nothing in the answer.
  auto work = [from, to](const Db& db) { record_switch(db, from, to, "manual", std::nullopt); };
  co_await record_row(RowKind::Switch, run_db(state.db, std::move(work)));
  state.status->update([&](MonitorStatus& s) {
    if (s.passwall_state) s.passwall_state->selected = to;
  });
  state.kick->notify();

  json body = json::object();
  body["ok"] = true;
  body["selected"] = to;
  co_return ok_json(body);
}

asio::awaitable<Reply> post_test_node(AppState state, TestNodePayload payload) {
  auto target = state.ssh_target();
  if (!target) co_return failure_reply(Failed::NoTarget, NO_TARGET);

  auto tested = co_await attempt(Failed::Router, run_node_url_test(*target, payload.node_id));
  if (auto* failed = tested.failed()) co_return std::move(*failed);
  const NodeTestOutcome& outcome = tested.value();

  // The probe log holds signed numbers; absurd latencies are stored at its top.
  std::optional<std::int64_t> stored;
  if (outcome.latency_ms) {
    constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    stored = static_cast<std::int64_t>(std::min(*outcome.latency_ms, top));
  }
  // As for the manual switch: the answer does not depend on the row.
  auto work = [reachable = outcome.reachable, stored, id = payload.node_id](const Db& db) {
    record_probe(db, reachable, stored, id);
  };
  co_await record_row(RowKind::NodeTest, run_db(state.db, std::move(work)));

  json body = json::object();
  body["latency_ms"] = optional_json(outcome.latency_ms);
  body["node_id"] = payload.node_id;
  body["ok"] = true;
  body["reachable"] = outcome.reachable;
  co_return ok_json(body);
}

asio::awaitable<Reply> post_test_ssh(AppState state) {
  auto target = state.ssh_target();
  if (!target) co_return failure_reply(Failed::NoTarget, NO_TARGET_SSH_TEST);

  auto read = co_await attempt(Failed::Router, read_passwall_state(*target));
  if (auto* failed = read.failed()) co_return std::move(*failed);
  const PasswallState& pw = read.value();

  json body = json::object();
  body["node_count"] = pw.nodes.size();
  body["ok"] = true;
  body["selected"] = optional_json(pw.selected);
  co_return ok_json(body);
}

asio::awaitable<Reply> post_check_now(AppState state) {
  state.kick->notify();
  co_return ok_json(json{{"ok", true}});
}

}  // namespace corvane::web
