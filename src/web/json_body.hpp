#pragma once
// The payloads of the JSON request bodies and their readers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/reply.hpp"

namespace corvane::web {

struct SwitchPayload {
  std::string node_id;
};

struct TestNodePayload {
  std::string node_id;
};

struct AutoPayload {
  bool auto_switch_enabled = false;
  std::vector<std::string> candidate_nodes;
};

// The fifteen settings of a full save; optionals hold "no value".
struct SettingsPayload {
  std::uint64_t check_interval_min = 0;
  std::uint32_t fail_threshold = 0;
  std::uint64_t cooldown_min = 0;
  std::uint16_t ssh_port = 0;
  std::optional<std::string> ssh_user;
  std::string ssh_auth_mode;
  std::optional<std::string> ssh_password;
  std::string ssh_key_path;
  std::string gateway_override;
  std::string gen204_url;
  std::vector<std::string> candidate_nodes;
  bool auto_switch_enabled = false;
  std::string push_url;
  std::uint64_t push_interval_min = 0;
  std::optional<std::string> listen_addr;
};

// Read a JSON body into the payload: nothing on success, else the 400
// (malformed JSON) or 422 (wrong shape) rejection.
std::optional<Reply> read_json(std::string_view body, SwitchPayload& out);
std::optional<Reply> read_json(std::string_view body, TestNodePayload& out);
std::optional<Reply> read_json(std::string_view body, AutoPayload& out);
std::optional<Reply> read_json(std::string_view body, SettingsPayload& out);

}  // namespace corvane::web
