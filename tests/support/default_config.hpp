#pragma once
// The fifteen setting keys with their default texts, in storage order,
// written out here so that tests compare the product's table, its seed and
// its save rules against a copy of their own.
#include <array>
#include <string_view>
#include <utility>

namespace corvane::test {

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 15> DEFAULT_CONFIG_TEXTS{
    {
        {"check_interval_min", "5"},
        {"fail_threshold", "2"},
        {"cooldown_min", "10"},
        {"ssh_port", "22"},
        {"ssh_user", "root"},
        {"ssh_auth_mode", "system_key"},
        {"ssh_password", ""},
        {"ssh_key_path", ""},
        {"gateway_override", ""},
        {"gen204_url", "http://connectivitycheck.gstatic.com/gen_204"},
        {"candidate_nodes", "[]"},
        {"auto_switch_enabled", "1"},
        {"push_url", ""},
        {"push_interval_min", "15"},
        {"listen_addr", "0.0.0.0:80,0.0.0.0:8088"},
    }};

}  // namespace corvane::test
