#include "passwall.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "text.hpp"

namespace corvane {
namespace {

struct Section {
  std::optional<std::string> type;
  std::map<std::string, std::string> options;
};

// Splits at line feeds; a carriage return just before one belongs to no line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    auto line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

std::map<std::string, Section> parse_sections(std::string_view output) {
  constexpr std::string_view prefix = "passwall.";
  std::map<std::string, Section> sections;
  for (auto raw : split_lines(output)) {
    auto line = trim(raw);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = line.substr(0, eq);
    auto value = trim(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
      value = value.substr(1, value.size() - 2);
    }
    if (!key.starts_with(prefix)) continue;
    auto rest = key.substr(prefix.size());
    auto dot = rest.find('.');
    if (dot != std::string_view::npos) {
      sections[std::string(rest.substr(0, dot))].options[std::string(rest.substr(dot + 1))] =
          std::string(value);
    } else {
      sections[std::string(rest)].type = std::string(value);
    }
  }
  return sections;
}

const std::string* option(const Section& s, const std::string& name) {
  auto it = s.options.find(name);
  return it == s.options.end() ? nullptr : &it->second;
}

std::string node_label(const std::string& id, const Section& s) {
  if (auto* remarks = option(s, "remarks"); remarks != nullptr && !remarks->empty()) {
    return *remarks;
  }
  if (auto* address = option(s, "address")) {
    auto* port = option(s, "port");
    return port != nullptr ? *address + ":" + *port : *address;
  }
  return id;
}

std::optional<std::string> optional_option(const Section& s, const std::string& name) {
  auto* v = option(s, name);
  return v != nullptr ? std::optional<std::string>(*v) : std::nullopt;
}

// Decimal seconds: optional sign, digits with an optional fraction and
// exponent, or inf, infinity and nan in any case.
std::optional<double> parse_seconds(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (ascii_iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    return i - from;
  };
  std::size_t mantissa = digits();
  if (i < body.size() && body[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // The text is checked to be plain decimal, so strtod reads all of it.
  std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

std::uint64_t saturating_ms(double seconds) {
  double ms = std::round(seconds * 1000.0);
  if (std::isnan(ms) || ms <= 0) return 0;
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

// uci allows only these in section names, and every node id is one: anything
// else the router prints (an error text, a binary blob) names no node.
bool is_section_name(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

boost::asio::awaitable<std::optional<std::string>> read_selected(const RemoteShell& shell) {
  try {
    auto out = co_await shell.exec(READ_SELECTED_NODE_CMD);
    co_return selected_from_output(out.stdout_text);
  } catch (const SshError&) {
  }
  co_return std::nullopt;
}

// A failed commit leaves the change staged, where get and show would take it
// for the running node. True once a revert ran and exited 0. PassWall's
// restart can take the link away for a moment, so a revert that does not
// exit 0 is tried again on the read-back schedule; one that ran out of time
// is not (another would only wait as long).
boost::asio::awaitable<bool> revert_staged(const RemoteShell& shell,
                                           std::chrono::milliseconds readback_delay) {
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  for (int attempt = 1;; ++attempt) {
    try {
      auto out = co_await shell.exec(REVERT_PASSWALL_CMD);
      if (out.code == 0) co_return true;
    } catch (const SshError& e) {
      if (e.kind() == SshError::Kind::Timeout) co_return false;
    }
    if (attempt == READBACK_ATTEMPTS) co_return false;
    pause.expires_after(readback_delay);
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
}

// The first selected node that a read-back names, pausing after each that
// names none; nothing after READBACK_ATTEMPTS.
boost::asio::awaitable<std::optional<std::string>> read_back(
    const RemoteShell& shell, std::chrono::milliseconds readback_delay) {
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  for (int attempt = 0; attempt < READBACK_ATTEMPTS; ++attempt) {
    if (auto id = co_await read_selected(shell)) co_return id;
    pause.expires_after(readback_delay);
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
  co_return std::nullopt;
}

}  // namespace

std::optional<std::string> selected_from_output(std::string_view stdout_text) {
  auto id = trim(stdout_text);
  if (!is_section_name(id)) return std::nullopt;
  return std::string(id);
}

PasswallState parse_passwall_show(std::string_view output) {
  auto sections = parse_sections(output);
  PasswallState state;
  for (const auto& [name, s] : sections) {
    if (s.type != "global") continue;
    const std::string* candidate = option(s, "tcp_node");
    if (candidate == nullptr) candidate = option(s, "node");
    if (candidate != nullptr && is_section_name(*candidate)) {
      state.selected = *candidate;
      break;
    }
  }
  std::vector<std::pair<std::string, Node>> keyed;
  for (const auto& [name, s] : sections) {
    if (s.type != "nodes") continue;
    Node n{name, node_label(name, s), optional_option(s, "address"), optional_option(s, "type")};
    auto key = to_lower_full(n.label);
    keyed.emplace_back(std::move(key), std::move(n));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [key, n] : keyed) state.nodes.push_back(std::move(n));
  return state;
}

boost::asio::awaitable<PasswallState> read_passwall_state(const RemoteShell& shell) {
  auto out = co_await shell.exec(SHOW_PASSWALL_CMD);
  if (out.code != 0) throw SshError::non_zero(out.code, std::string(trim(out.stderr_text)));
  PasswallState state = parse_passwall_show(out.stdout_text);
  if (!state.selected) state.selected = co_await read_selected(shell);
  co_return state;
}

bool node_label_less(std::string_view a, std::string_view b) {
  return to_lower_full(a) < to_lower_full(b);
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string switch_node_command(const std::string& node_id) {
  auto q = shell_quote(node_id);
  return "uci set passwall.@global[0].tcp_node=" + q +
         " && (uci set passwall.@global[0].node=" + q +
         " 2>/dev/null || true) && uci commit passwall && (/etc/init.d/passwall restart "
         ">/dev/null 2>&1 || true)";
}

boost::asio::awaitable<std::optional<std::string>> switch_node(
    const RemoteShell& shell, std::string node_id, std::chrono::milliseconds readback_delay) {
  auto out = co_await shell.exec(switch_node_command(node_id));
  if (out.code == 0) co_return co_await read_back(shell, readback_delay);
  // The status alone cannot tell a failed commit from a session that dropped
  // after it (ssh exits 255 then, e.g. while PassWall restarts): once nothing
  // is staged any more, the router shows which it was.
  auto failed = SshError::non_zero(out.code, std::string(trim(out.stderr_text)));
  if (co_await revert_staged(shell, readback_delay)) {
    auto id = co_await read_back(shell, readback_delay);
    if (id == node_id) co_return id;
  }
  throw failed;
}

std::optional<std::string> selected_label(const PasswallState& state) {
  if (!state.selected) return std::nullopt;
  for (const auto& n : state.nodes) {
    if (n.id == *state.selected) return n.label;
  }
  return state.selected;
}

std::string node_test_command(const std::string& node_id) {
  return "/usr/share/passwall/test.sh url_test_node " + shell_quote(node_id) + " urltest_node";
}

boost::asio::awaitable<NodeTestOutcome> run_node_url_test(const RemoteShell& shell,
                                                          std::string node_id) {
  auto out = co_await shell.exec(node_test_command(node_id));
  // ssh's own failure (login refused, router unreachable): the script never
  // ran, so its output says nothing of the node.
  if (out.code == SSH_FAILED)
    throw SshError::non_zero(out.code, std::string(trim(out.stderr_text)));
  co_return parse_url_test_output(out.stdout_text);
}

NodeTestOutcome parse_url_test_output(std::string_view output) {
  std::string_view status = "000";
  std::string_view time;
  for (auto raw : split_lines(output)) {
    auto line = trim(raw);
    auto colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    status = line.substr(0, colon);
    time = line.substr(colon + 1);
    break;
  }
  auto code = parse_int<std::uint32_t>(trim(status));
  if (!code || *code < 200 || *code > 299) return {};
  NodeTestOutcome outcome{true, std::nullopt};
  if (auto seconds = parse_seconds(trim(time))) outcome.latency_ms = saturating_ms(*seconds);
  return outcome;
}

}  // namespace corvane
