/*
 * Maps each request payload struct to a compile-time table of rows (JSON name, member pointer,
 * absence rule and an optional text check) and reads a body through it. json_reader::read_fields
 * checks the whole body and returns one value per row in table order. read_into then stores each
 * value through its member pointer with the put overload for that member's type. A member type
 * with no Kind stops the build, and the settings table runs a listen address text through the same
 * parser start-up uses.
 */
#include "web/json_body.hpp"

#include <array>
#include <exception>
#include <type_traits>
#include <variant>

#include "listen.hpp"
#include "text.hpp"
#include "web/json_reader.hpp"

namespace corvane::web {

namespace {

using json_reader::FieldSpec;
using json_reader::FieldValue;
using json_reader::Kind;
using json_reader::TextCheck;
using json_reader::WhenAbsent;

constexpr WhenAbsent REQUIRED = WhenAbsent::Reject;
constexpr WhenAbsent EMPTY = WhenAbsent::Empty;
constexpr WhenAbsent NO_VALUE = WhenAbsent::NoValue;

// One alternative per readable member type, so rows of one table can point at members of different
// types.
template <class P>
using Slot =
    std::variant<std::uint64_t P::*, std::uint32_t P::*, std::uint16_t P::*, std::string P::*,
                 std::optional<std::string> P::*, bool P::*, std::vector<std::string> P::*>;

// How a member of that type is read; a type without a reading does not compile.
template <class M>
constexpr Kind kind_of() {
  if constexpr (std::is_same_v<M, std::uint64_t>)
    return Kind::U64;
  else if constexpr (std::is_same_v<M, std::uint32_t>)
    return Kind::U32;
  else if constexpr (std::is_same_v<M, std::uint16_t>)
    return Kind::U16;
  else if constexpr (std::is_same_v<M, std::string>)
    return Kind::Str;
  else if constexpr (std::is_same_v<M, std::optional<std::string>>)
    return Kind::OptStr;
  else if constexpr (std::is_same_v<M, bool>)
    return Kind::Bool;
  else if constexpr (std::is_same_v<M, std::vector<std::string>>)
    return Kind::List;
  else
    static_assert(sizeof(M) == 0, "no JSON reading for this member type");
}

// One row of a payload's table: the JSON name, the member it fills (whose
// type decides how the value is read) and what an absent value means.
template <class P>
struct Field {
  // The member's type picks the Kind, so the reading a row asks for always matches the member it
  // fills.
  template <class M>
  constexpr Field(std::string_view name, M P::*member, WhenAbsent absent, TextCheck check = nullptr)
      : spec{name, kind_of<M>(), absent, check}, slot(member) {}

  FieldSpec spec;
  Slot<P> slot;
};

// A payload's fields in declared order, the order of the array form.
template <class P, std::size_t N>
struct Table {
  std::string_view name;
  std::array<Field<P>, N> fields;
  // The specs again, in one array whose index i matches fields[i], since the reader is given the
  // specs alone.
  std::array<FieldSpec, N> specs;
};

template <class P, std::size_t N>
constexpr Table<P, N> table(std::string_view name, const Field<P> (&fields)[N]) {
  std::array<FieldSpec, N> specs{};
  for (std::size_t i = 0; i < N; ++i) specs[i] = fields[i].spec;
  return Table<P, N>{name, std::to_array(fields), specs};
}

void put(std::uint64_t& to, FieldValue& v) {
  to = std::get<std::uint64_t>(v);
}
// The reader has checked the value against the member's width.
void put(std::uint32_t& to, FieldValue& v) {
  to = static_cast<std::uint32_t>(std::get<std::uint64_t>(v));
}
void put(std::uint16_t& to, FieldValue& v) {
  to = static_cast<std::uint16_t>(std::get<std::uint64_t>(v));
}
void put(std::string& to, FieldValue& v) {
  to = std::move(std::get<std::string>(v));
}
void put(std::optional<std::string>& to, FieldValue& v) {
  // A monostate, from a JSON null or an absent NO_VALUE field, leaves the optional empty.
  if (auto* s = std::get_if<std::string>(&v))
    to = std::move(*s);
  else
    to = std::nullopt;
}
void put(bool& to, FieldValue& v) {
  to = std::get<bool>(v);
}
void put(std::vector<std::string>& to, FieldValue& v) {
  to = std::move(std::get<std::vector<std::string>>(v));
}

template <class P, std::size_t N>
std::optional<Reply> read_into(std::string_view body, const Table<P, N>& t, P& out) {
  // values[i] belongs to fields[i]: the reader returns one value per spec in table order, absent
  // ones already filled by their rule.
  auto result = json_reader::read_fields(body, json_reader::Shape{t.name, t.specs});
  // A rejection returns before any member is written, so out stays as it was unless the whole body
  // was accepted.
  if (auto* r = std::get_if<Reply>(&result)) return std::move(*r);
  auto& values = std::get<std::vector<FieldValue>>(result);
  for (std::size_t i = 0; i < N; ++i)
    std::visit([&]<class M>(M P::*member) { put(out.*member, values[i]); }, t.fields[i].slot);
  return std::nullopt;
}

// Start-up reads the stored listen text with this very reader; a save must
// not store a text that would stop the next start. Blank texts keep the
// stored value and are not read.
std::optional<std::string> listen_text_refusal(std::string_view text) {
  // Trimmed so that whitespace-only text counts as blank and passes, and so that the parser sees
  // the text without its surrounding spaces.
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  try {
    parse_listen_addrs(trimmed);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// The name is what type errors report as expected, e.g. a body of 5 gives "invalid type: integer
// `5`, expected struct SwitchPayload".
constexpr auto SWITCH =
    table<SwitchPayload>("struct SwitchPayload", {
                                                     {"node_id", &SwitchPayload::node_id, REQUIRED},
                                                 });

constexpr auto TEST_NODE = table<TestNodePayload>(
    "struct TestNodePayload", {
                                  {"node_id", &TestNodePayload::node_id, REQUIRED},
                              });

constexpr auto AUTO = table<AutoPayload>(
    "struct AutoPayload", {
                              {"auto_switch_enabled", &AutoPayload::auto_switch_enabled, REQUIRED},
                              {"candidate_nodes", &AutoPayload::candidate_nodes, REQUIRED},
                          });

using S = SettingsPayload;
// Row order is the element order of the array form, so reordering rows changes what an array body
// means. REQUIRED rows must be present, NO_VALUE rows leave the optional empty when absent, and
// EMPTY rows become an empty string or list.
constexpr auto SETTINGS = table<S>(
    "struct SettingsPayload", {
                                  {"check_interval_min", &S::check_interval_min, REQUIRED},
                                  {"fail_threshold", &S::fail_threshold, REQUIRED},
                                  {"cooldown_min", &S::cooldown_min, REQUIRED},
                                  {"ssh_port", &S::ssh_port, REQUIRED},
                                  {"ssh_user", &S::ssh_user, NO_VALUE},
                                  {"ssh_auth_mode", &S::ssh_auth_mode, REQUIRED},
                                  {"ssh_password", &S::ssh_password, NO_VALUE},
                                  {"ssh_key_path", &S::ssh_key_path, EMPTY},
                                  {"gateway_override", &S::gateway_override, EMPTY},
                                  {"gen204_url", &S::gen204_url, REQUIRED},
                                  {"candidate_nodes", &S::candidate_nodes, EMPTY},
                                  {"auto_switch_enabled", &S::auto_switch_enabled, REQUIRED},
                                  {"push_url", &S::push_url, EMPTY},
                                  {"push_interval_min", &S::push_interval_min, REQUIRED},
                                  {"listen_addr", &S::listen_addr, NO_VALUE, listen_text_refusal},
                              });

}  // namespace

// One overload per payload, each picking its table; they differ only in the table passed to
// read_into.
std::optional<Reply> read_json(std::string_view body, SwitchPayload& out) {
  return read_into(body, SWITCH, out);
}

std::optional<Reply> read_json(std::string_view body, TestNodePayload& out) {
  return read_into(body, TEST_NODE, out);
}

std::optional<Reply> read_json(std::string_view body, AutoPayload& out) {
  return read_into(body, AUTO, out);
}

std::optional<Reply> read_json(std::string_view body, SettingsPayload& out) {
  return read_into(body, SETTINGS, out);
}

}  // namespace corvane::web
