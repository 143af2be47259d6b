#pragma once
// The 15 settings, their defaults and the rules between stored texts and values.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

enum class SshAuthMode { SystemKey, KeyPath, Password };

inline constexpr const char* DEFAULT_GEN204_URL = "http://connectivitycheck.gstatic.com/gen_204";
inline constexpr const char* DEFAULT_LISTEN_ADDR = "0.0.0.0:80,0.0.0.0:8088";

struct Settings {
  std::uint64_t check_interval_min = 5;
  std::uint32_t fail_threshold = 2;
  std::uint64_t cooldown_min = 10;
  std::uint16_t ssh_port = 22;
  std::string ssh_user = "root";
  SshAuthMode ssh_auth_mode = SshAuthMode::SystemKey;
  std::string ssh_password;
  std::string ssh_key_path;
  std::string gateway_override;
  std::string gen204_url = DEFAULT_GEN204_URL;
  std::vector<std::string> candidate_nodes;
  bool auto_switch_enabled = true;
  std::string push_url;
  std::uint64_t push_interval_min = 15;
  std::string listen_addr = DEFAULT_LISTEN_ADDR;

  bool operator==(const Settings&) const = default;
};

// The settings as clients see them: the password replaced by whether one is set.
struct SettingsView {
  std::uint64_t check_interval_min;
  std::uint32_t fail_threshold;
  std::uint64_t cooldown_min;
  std::uint16_t ssh_port;
  std::string ssh_user;
  SshAuthMode ssh_auth_mode;
  bool ssh_password_set;
  std::string ssh_key_path;
  std::string gateway_override;
  std::string gen204_url;
  std::vector<std::string> candidate_nodes;
  bool auto_switch_enabled;
  std::string push_url;
  std::uint64_t push_interval_min;
  std::string listen_addr;
};

// (key, default text) in storage order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 15> CONFIG_DEFAULTS{{
    {"check_interval_min", "5"},
    {"fail_threshold", "2"},
    {"cooldown_min", "10"},
    {"ssh_port", "22"},
    {"ssh_user", "root"},
    {"ssh_auth_mode", "system_key"},
    {"ssh_password", ""},
    {"ssh_key_path", ""},
    {"gateway_override", ""},
    {"gen204_url", DEFAULT_GEN204_URL},
    {"candidate_nodes", "[]"},
    {"auto_switch_enabled", "1"},
    {"push_url", ""},
    {"push_interval_min", "15"},
    {"listen_addr", DEFAULT_LISTEN_ADDR},
}};

// Exactly "key_path" and "password" name those modes; any other text is SystemKey.
SshAuthMode parse_ssh_auth_mode(std::string_view text);
std::string_view ssh_auth_mode_name(SshAuthMode mode);

SettingsView settings_view(const Settings& s);

// What a save from `current` to `next` does with the stored router password,
// which goes only to the gateway_override, ssh_port and ssh_user it was
// saved with: when the save moves the login and sends no new password, the
// password mode must have it again (Refuse) and a key mode drops it (Drop).
enum class StoredPassword { Keep, Refuse, Drop };
StoredPassword stored_password_rule(const Settings& current, const Settings& next,
                                    bool password_sent);

// Decimal rule: optional single "+", ASCII digits, value within `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);
// JSON rule: an array of strings, else nothing.
std::optional<std::vector<std::string>> parse_string_list(std::string_view text);
// The compact JSON array of the list: only '"', '\\' and control characters
// are escaped.
std::string write_string_list(const std::vector<std::string>& list);

// Builds Settings from the stored texts; `lookup` gives a key's text, or its
// default text when the key is absent.
Settings settings_from_texts(const std::function<std::string(std::string_view key)>& lookup);
// The 15 (key, stored text) pairs of a value, in storage order.
std::vector<std::pair<std::string_view, std::string>> settings_to_texts(const Settings& s);

}  // namespace corvane
