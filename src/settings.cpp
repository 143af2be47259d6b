/*
 * Converts settings between their stored text form and the Settings struct, and decides what
 * happens to a stored password when the settings are edited. settings_from_texts pulls each key
 * through a lookup callback and falls back to the struct's defaults for numbers that are malformed
 * or too large for their field. settings_to_texts writes the same fifteen keys back, with numbers
 * in decimal, the node list as a JSON array and the switch flag as 1 or 0. settings_view exposes
 * every field except the password itself, reporting only whether one is set.
 */
#include "settings.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "json_text.hpp"
#include "text.hpp"

namespace corvane {

SshAuthMode parse_ssh_auth_mode(std::string_view text) {
  if (text == "key_path") return SshAuthMode::KeyPath;
  if (text == "password") return SshAuthMode::Password;
  // Any other text, empty included, falls back to SystemKey.
  return SshAuthMode::SystemKey;
}

std::string_view ssh_auth_mode_name(SshAuthMode mode) {
  switch (mode) {
    case SshAuthMode::KeyPath:
      return "key_path";
    case SshAuthMode::Password:
      return "password";
    case SshAuthMode::SystemKey:
      // The break lets SystemKey, and any value outside the enum, reach the "system_key" return
      // below.
      break;
  }
  return "system_key";
}

SettingsView settings_view(const Settings& s) {
  return SettingsView{s.check_interval_min,
                      s.fail_threshold,
                      s.cooldown_min,
                      s.ssh_port,
                      s.ssh_user,
                      s.ssh_auth_mode,
                      !s.ssh_password.empty(),
                      s.ssh_key_path,
                      s.gateway_override,
                      s.gen204_url,
                      s.candidate_nodes,
                      s.auto_switch_enabled,
                      s.push_url,
                      s.push_interval_min,
                      s.listen_addr};
}

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  auto value = parse_int<std::uint64_t>(text);
  if (!value || *value > max) return std::nullopt;
  return value;
}

std::optional<std::vector<std::string>> parse_string_list(std::string_view text) {
  // With exceptions off, malformed JSON yields a discarded value, which is not an array, so
  // nothing is returned.
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(j.size());
  for (auto& e : j) {
    // A single non-string element rejects the whole list, and settings_from_texts then uses an
    // empty list.
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string write_string_list(const std::vector<std::string>& list) {
  // The lists come from JSON, so they are UTF-8; anything else is written as U+FFFD.
  return json_text(nlohmann::json(list));
}

namespace {
template <class T>
T number_or(std::string_view text, T fallback) {
  // A value above T's maximum yields the fallback instead of being truncated by the cast.
  auto v = parse_decimal(text, std::numeric_limits<T>::max());
  return v ? static_cast<T>(*v) : fallback;
}
}  // namespace

Settings settings_from_texts(const std::function<std::string(std::string_view key)>& lookup) {
  const Settings d;
  Settings s;
  s.check_interval_min = number_or(lookup("check_interval_min"), d.check_interval_min);
  s.fail_threshold = number_or(lookup("fail_threshold"), d.fail_threshold);
  s.cooldown_min = number_or(lookup("cooldown_min"), d.cooldown_min);
  s.ssh_port = number_or(lookup("ssh_port"), d.ssh_port);
  s.ssh_user = lookup("ssh_user");
  s.ssh_auth_mode = parse_ssh_auth_mode(lookup("ssh_auth_mode"));
  s.ssh_password = lookup("ssh_password");
  s.ssh_key_path = lookup("ssh_key_path");
  s.gateway_override = lookup("gateway_override");
  s.gen204_url = lookup("gen204_url");
  s.candidate_nodes =
      parse_string_list(lookup("candidate_nodes")).value_or(std::vector<std::string>{});
  // Any text other than exactly "0", empty included, leaves switching enabled.
  s.auto_switch_enabled = lookup("auto_switch_enabled") != "0";
  s.push_url = lookup("push_url");
  s.push_interval_min = number_or(lookup("push_interval_min"), d.push_interval_min);
  s.listen_addr = lookup("listen_addr");
  return s;
}

std::vector<std::pair<std::string_view, std::string>> settings_to_texts(const Settings& s) {
  return {
      {"check_interval_min", std::to_string(s.check_interval_min)},
      {"fail_threshold", std::to_string(s.fail_threshold)},
      {"cooldown_min", std::to_string(s.cooldown_min)},
      {"ssh_port", std::to_string(s.ssh_port)},
      {"ssh_user", s.ssh_user},
      {"ssh_auth_mode", std::string(ssh_auth_mode_name(s.ssh_auth_mode))},
      {"ssh_password", s.ssh_password},
      {"ssh_key_path", s.ssh_key_path},
      {"gateway_override", s.gateway_override},
      {"gen204_url", s.gen204_url},
      {"candidate_nodes", write_string_list(s.candidate_nodes)},
      {"auto_switch_enabled", s.auto_switch_enabled ? "1" : "0"},
      {"push_url", s.push_url},
      {"push_interval_min", std::to_string(s.push_interval_min)},
      {"listen_addr", s.listen_addr},
  };
}

StoredPassword stored_password_rule(const Settings& current, const Settings& next,
                                    bool password_sent) {
  const bool moved = next.gateway_override != current.gateway_override ||
                     next.ssh_port != current.ssh_port || next.ssh_user != current.ssh_user;
  // Keep applies when a password came with the edit, when next holds no password, or when gateway,
  // port and user are all unchanged.
  if (password_sent || next.ssh_password.empty() || !moved) return StoredPassword::Keep;
  // The target moved and an unsent password remains, so Password mode yields Refuse and any other
  // mode yields Drop.
  return next.ssh_auth_mode == SshAuthMode::Password ? StoredPassword::Refuse
                                                     : StoredPassword::Drop;
}

}  // namespace corvane
