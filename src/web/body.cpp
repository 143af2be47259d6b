/*
 * Builds HTTP replies and reads request input for the web handlers: reply constructors, rejections
 * that also log a trace event, a JSON media-type check, a JSON body reader and a query-string
 * reader. A body is read by nlohmann's SAX parser through TrackingIterator, which records the
 * furthest byte consumed so that Collector can tie each event to an offset. Collector keeps only
 * the top-level members a Shape names; read_fields then decodes them per FieldSpec, fills in
 * absent fields, and turns any failure into a 400 (syntax) or 422 (data) reply with a path and a
 * line and column. Each read_json overload binds a payload type to its field table and moves the
 * decoded values out by index.
 */
#include "web/body.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>

#include "listen.hpp"
#include "log.hpp"
#include "text.hpp"

namespace corvane::web {

// The body holds either an owned string or a view of storage that outlives the reply; either way
// the caller gets a view.
std::string_view Reply::body_view() const {
  if (const auto* s = std::get_if<std::string>(&body)) return *s;
  return std::get<std::string_view>(body);
}

// Compares names with ASCII case ignored and returns the first match in insertion order, so later
// headers of the same name are never seen.
std::optional<std::string_view> Reply::header(std::string_view name) const {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& [n, v] : headers) {
    if (n.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < n.size() && same; ++i) same = lower(n[i]) == lower(name[i]);
    if (same) return v;
  }
  return std::nullopt;
}

Reply plain_reply(unsigned status, std::string text) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", PLAIN_TEXT);
  r.body = std::move(text);
  return r;
}

Reply json_reply(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", JSON_TYPE);
  r.body = std::move(body);
  return r;
}

namespace {

using nlohmann::json;

// Collector::open stops the parse when a container opens while this many levels are already open.
constexpr std::size_t MAX_DEPTH = 128;
constexpr std::string_view REJECTION_TARGET = "http::rejection";

// Logs status, text and kind at trace level under REJECTION_TARGET, then sends the same text as a
// plain reply.
Reply reject(unsigned status, std::string text, std::string_view kind) {
  log_event(REJECTION_TARGET, Level::Trace, "rejecting request",
            {{"status", std::to_string(status)},
             {"body_text", text},
             {"rejection_type", std::string(kind)}});
  return plain_reply(status, std::move(text));
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The characters allowed in an HTTP token: letters, digits and the listed punctuation.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

void skip_ows(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// `; name=value` pairs, value a token or a quoted string.
bool parameters_ok(std::string_view s) {
  // Each parameter needs a non-empty token name, then '=', then a token or a quoted string. Empty
  // input, or a trailing ';' with nothing after it, passes because end of input returns true.
  // Example: `charset=utf-8; q="a;b"` passes, while a bare "charset" fails at the missing '='.
  std::size_t i = 0;
  for (;;) {
    skip_ows(s, i);
    if (i == s.size()) return true;
    std::size_t start = i;
    while (i < s.size() && is_tchar(s[i])) ++i;
    if (i == start || i == s.size() || s[i] != '=') return false;
    ++i;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        // A backslash pairs with the next byte, so an escaped quote does not close the string. A
        // backslash as the last byte is stepped over alone and leaves the string unclosed.
        if (s[i] == '\\' && i + 1 < s.size()) {
          i += 2;
        } else if (s[i] == '"') {
          ++i;
          closed = true;
          break;
        } else {
          ++i;
        }
      }
      if (!closed) return false;
    } else {
      start = i;
      while (i < s.size() && is_tchar(s[i])) ++i;
      if (i == start) return false;
    }
    skip_ows(s, i);
    if (i == s.size()) return true;
    if (s[i] != ';') return false;
    ++i;
  }
}

// ---- JSON reading -------------------------------------------------------

// An input iterator over the body that records how far the JSON reader got,
// so that events can be given a line and column.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  // `high` is shared with Collector. Every increment writes the new position there, so it holds
  // the furthest byte the parser has moved past.
  TrackingIterator(const char* p, const char** high) : p_(p), high_(high) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    ++p_;
    *high_ = p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  // Only the position is compared, so the parser stops when it reaches the end iterator built over
  // the same buffer.
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  const char** high_ = nullptr;
};

// U32 and U16 are held as u64 after decode checks the range; OptStr also takes null.
enum class Kind { U64, U32, U16, Str, OptStr, Bool, List };
// Reject makes a missing field an error; Empty supplies an empty string or list; NoValue supplies
// monostate, which take_opt turns into nullopt.
enum class WhenAbsent { Reject, Empty, NoValue };

// What a value of a text field must also pass: the refusal's text, or nothing.
using TextCheck = std::optional<std::string> (*)(std::string_view);

// The check is consulted only for Str and OptStr values.
struct FieldSpec {
  std::string_view name;
  Kind kind;
  WhenAbsent absent;
  TextCheck check = nullptr;
};

// A field's index here is also its position in the array form and its slot in read_fields's
// result.
struct Shape {
  std::string_view name;  // "struct SwitchPayload"
  std::span<const FieldSpec> fields;

  // Exact key match. An unknown key gives nullopt, and Collector then skips that member's value.
  std::optional<std::size_t> find(std::string_view key) const {
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].name == key) return i;
    return std::nullopt;
  }
};

// One known member of the object form, or one leading element of the array
// form, with the byte offsets needed for messages.
struct Member {
  std::size_t field = 0;
  // Offset just after the key, reported for a duplicate field; it stays zero in the array form.
  std::size_t key_end = 0;
  json value;
  // The end offset where a type error in this value is reported.
  std::size_t value_end = 0;
  // End offsets of each direct child of the value, so that a List error can point at the failing
  // element.
  std::vector<std::size_t> child_ends;
};

// `members` holds only fields the shape knows, `elements` counts every element of a top-level
// array, and `end` is where the top value ended.
struct TopValue {
  enum class Form { Scalar, Object, Array } form = Form::Scalar;
  json scalar;
  std::vector<Member> members;
  std::size_t elements = 0;
  std::size_t end = 0;
};

struct Failure {
  std::string path;
  std::string message;
  std::size_t offset = 0;
};

// The reader's message without the echo of the token it read, which may be
// most of the body.
std::string without_token(std::string_view m) {
  // Cuts the message at MARK and, if "'; expected " follows the echoed token, appends from its ";
  // " onward. Example: "syntax error; last read: 'xyz'; expected value" becomes "syntax error;
  // expected value". The bound also admits an empty echoed token.
  static constexpr std::string_view MARK = "; last read: '";
  auto start = m.find(MARK);
  if (start == std::string_view::npos) return std::string(m);
  std::string out(m.substr(0, start));
  static constexpr std::string_view EXPECTED = "'; expected ";
  auto expected = m.rfind(EXPECTED);
  if (expected != std::string_view::npos && expected >= start + MARK.size() - 1)
    out += m.substr(expected + 1);
  return out;
}

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Receives the reader's events. Keeps only what the payload can use: the
// members it knows (values it does not know are checked for depth only).
class Collector {
 public:
  // `high` is the pointer the TrackingIterators update; every offset is measured from the start of
  // `text`.
  Collector(std::string_view text, const Shape& shape, const char** high)
      : text_(text), shape_(shape), high_(high) {}

  bool null() { return value(json(nullptr), false); }
  bool boolean(bool v) { return value(json(v), false); }
  // Numbers pass true so that value() undoes the reader's one-byte lookahead; other scalars end
  // exactly at the reader's position.
  bool number_integer(json::number_integer_t v) { return value(json(v), true); }
  bool number_unsigned(json::number_unsigned_t v) { return value(json(v), true); }
  bool number_float(json::number_float_t v, const std::string&) { return value(json(v), true); }
  bool string(std::string& v) { return value(json(std::move(v)), false); }
  bool binary(json::binary_t&) { return value(json(), false); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // The key is kept on the innermost level for path_text. At the top level it is resolved to a
  // field, or nullopt, and its end is noted; inside a captured member it becomes the name for the
  // next value or container.
  bool key(std::string& k) {
    Level& l = levels_.back();
    l.key = k;
    l.key_active = true;
    if (levels_.size() == 1) {
      pending_field_ = shape_.find(k);
      pending_key_end_ = here();
    } else if (capturing_) {
      nested_key_ = k;
    }
    return true;
  }

  // Keeps nlohmann's message after its "column N: " prefix with the token echo removed, pairs it
  // with the current path and the parser's byte position, and returns false so parsing stops.
  bool parse_error(std::size_t position, const std::string&, const json::exception& ex) {
    std::string_view m = ex.what();
    auto col = m.find("column ");
    auto colon = m.find(": ", col == std::string_view::npos ? 0 : col);
    if (colon != std::string_view::npos) m = m.substr(colon + 2);
    syntax_ = Failure{path_text(), without_token(m), position};
    return false;
  }

  const std::optional<Failure>& syntax_error() const { return syntax_; }
  TopValue& top() { return top_; }

 private:
  struct Level {
    bool object = false;
    std::string key;
    bool key_active = false;
    std::size_t index = 0;
  };

  std::size_t here() const { return static_cast<std::size_t>(*high_ - text_.data()); }

  // The reader looks one character past a number before handing it over.
  std::size_t number_end() const {
    // Example: in `[12]` the reader has already read ']' when it reports 12, so here() is 4.
    // text[3] is ']', so the result is 3, the true end of 12. At the end of input no lookahead
    // happened and nothing is taken off.
    std::size_t p = here();
    if (p > 0 && !is_number_char(text_[p - 1])) --p;
    return p;
  }

  // Object levels drop the active key so that path_text stops there; array levels count the
  // element just finished.
  void after_value() {
    if (levels_.empty()) return;
    Level& l = levels_.back();
    if (l.object)
      l.key_active = false;
    else
      ++l.index;
  }

  // A top-level value is kept by the key resolved in key() in object form, or by position in array
  // form. Elements beyond the shape's field count are dropped. The returned pointer stays valid
  // until the next member is pushed.
  Member* begin_member() {
    const Level& l = levels_.front();
    std::optional<std::size_t> field;
    if (l.object)
      field = pending_field_;
    else if (l.index < shape_.fields.size())
      field = l.index;
    if (!field) return nullptr;
    top_.members.push_back(Member{*field, l.object ? pending_key_end_ : 0, json(), 0, {}});
    return &top_.members.back();
  }

  // Appends to an array parent, or stores under nested_key_ in an object parent.
  void add(json v) {
    json& parent = *build_.back();
    if (parent.is_array())
      parent.push_back(std::move(v));
    else
      parent[nested_key_] = std::move(v);
  }

  bool value(json v, bool number) {
    // Depth 0 means the whole body is a scalar. At depth 1 a kept member takes the value; deeper
    // values are stored only while a member is being captured, and depth 2 records each direct
    // child's end.
    const std::size_t end = number ? number_end() : here();
    const std::size_t depth = levels_.size();
    if (depth == 0) {
      top_.form = TopValue::Form::Scalar;
      top_.scalar = std::move(v);
      top_.end = end;
      return true;
    }
    if (depth == 1) {
      if (Member* m = begin_member()) {
        m->value = std::move(v);
        m->value_end = end;
      }
    } else if (capturing_) {
      add(std::move(v));
      if (depth == 2) top_.members.back().child_ends.push_back(end);
    }
    after_value();
    return true;
  }

  bool open(bool object) {
    const std::size_t depth = levels_.size();
    // Checked before any state changes, so a refused container leaves levels_ and build_ as they
    // were.
    if (depth >= MAX_DEPTH) {
      syntax_ = Failure{path_text(), "recursion limit exceeded", here()};
      return false;
    }
    if (depth == 0) {
      top_.form = object ? TopValue::Form::Object : TopValue::Form::Array;
    } else if (depth == 1) {
      // A container at depth 1 for a kept member becomes that member's value and starts capture.
      // Deeper containers are attached to their parent and pushed, so build_ mirrors the open
      // captured levels.
      if (Member* m = begin_member()) {
        m->value = object ? json::object() : json::array();
        capturing_ = true;
        build_.assign(1, &m->value);
      }
    } else if (capturing_) {
      json& parent = *build_.back();
      json* child;
      if (parent.is_array()) {
        parent.push_back(object ? json::object() : json::array());
        child = &parent.back();
      } else {
        child = &(parent[nested_key_] = object ? json::object() : json::array());
      }
      build_.push_back(child);
    }
    levels_.push_back(Level{object, {}, false, 0});
    return true;
  }

  // Mirrors open. At depth 0 it records the top end and, for an array, the element count. Closing
  // a captured member's container sets its value_end and ends capture. Deeper closes pop build_.
  // Unknown members are never captured, so their contents are only walked for depth.
  bool close() {
    const Level closed = std::move(levels_.back());
    levels_.pop_back();
    const std::size_t end = here();
    const std::size_t depth = levels_.size();
    if (depth == 0) {
      top_.end = end;
      if (!closed.object) top_.elements = closed.index;
      return true;
    }
    if (depth == 1) {
      if (capturing_) {
        top_.members.back().value_end = end;
        capturing_ = false;
        build_.clear();
      }
    } else if (capturing_) {
      build_.pop_back();
      if (depth == 2) top_.members.back().child_ends.push_back(end);
    }
    after_value();
    return true;
  }

  // Where the reader is: the keys of the open members and the indexes of
  // open array elements, e.g. candidate_nodes[2].
  std::string path_text() const {
    // An object level adds only its active key. The innermost array adds nothing; an index appears
    // only when a deeper level is open inside that element.
    std::string out;
    for (std::size_t i = 0; i < levels_.size(); ++i) {
      const Level& l = levels_[i];
      if (l.object) {
        if (!l.key_active) break;
        if (!out.empty()) out += '.';
        out += l.key;
      } else {
        if (i + 1 == levels_.size()) break;
        out += fmt::format("[{}]", l.index);
      }
    }
    return out;
  }

  std::string_view text_;
  const Shape& shape_;
  const char** high_;
  std::vector<Level> levels_;
  TopValue top_;
  std::optional<std::size_t> pending_field_;
  std::size_t pending_key_end_ = 0;
  bool capturing_ = false;
  std::vector<json*> build_;
  std::string nested_key_;
  std::optional<Failure> syntax_;
};

std::string where(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, offset - line_start);
}

std::string describe(std::string_view text, const Failure& f) {
  std::string out;
  if (!f.path.empty()) out = f.path + ": ";
  out += f.message;
  out += where(text, f.offset);
  return out;
}

std::string float_text(double v) {
  // NaN and infinities are named here rather than left to dump.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return json(v).dump();
}

// Names a value's type, plus the value for scalars, in serde-style wording. Strings are dumped
// quoted, with invalid UTF-8 replaced.
std::string unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float:
      return "floating point `" + float_text(v.get<double>()) + "`";
    case json::value_t::string:
      return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + unexpected(v) + ", expected " + std::string(expected);
}

using FieldValue =
    std::variant<std::monostate, std::uint64_t, bool, std::string, std::vector<std::string>>;

// Sets `fail` and returns nullopt on any error. Errors point at the member's value_end, except
// list elements, which use their own recorded end.
std::optional<FieldValue> decode(const Member& m, const FieldSpec& spec, const std::string& path,
                                 std::optional<Failure>& fail) {
  const json& v = m.value;
  auto failed = [&](std::string message, std::size_t offset, std::string at) {
    fail = Failure{std::move(at), std::move(message), offset};
    return std::nullopt;
  };
  switch (spec.kind) {
    case Kind::U64:
    case Kind::U32:
    case Kind::U16: {
      // Example: 70000 for ssh_port is over the u16 limit and fails with "invalid value: integer
      // `70000`, expected u16". Floats and other types fail as invalid types.
      const std::uint64_t max = spec.kind == Kind::U64 ? std::numeric_limits<std::uint64_t>::max()
                                : spec.kind == Kind::U32
                                    ? std::numeric_limits<std::uint32_t>::max()
                                    : std::numeric_limits<std::uint16_t>::max();
      const char* name = spec.kind == Kind::U64 ? "u64" : spec.kind == Kind::U32 ? "u32" : "u16";
      if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > max)
          return failed(fmt::format("invalid value: integer `{}`, expected {}", u, name),
                        m.value_end, path);
        return FieldValue(u);
      }
      // nlohmann reads integers without a minus sign as unsigned, so a signed integer here is
      // negative.
      if (v.type() == json::value_t::number_integer)
        return failed(
            fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), name),
            m.value_end, path);
      return failed(invalid_type(v, name), m.value_end, path);
    }
    case Kind::Str:
    case Kind::OptStr: {
      // Only OptStr turns null into no value; for Str, null is an invalid type.
      if (spec.kind == Kind::OptStr && v.is_null()) return FieldValue(std::monostate{});
      if (!v.is_string()) return failed(invalid_type(v, "a string"), m.value_end, path);
      std::string s = v.get<std::string>();
      if (spec.check)
        if (auto refused = spec.check(s)) return failed(std::move(*refused), m.value_end, path);
      return FieldValue(std::move(s));
    }
    case Kind::Bool:
      if (v.is_boolean()) return FieldValue(v.get<bool>());
      return failed(invalid_type(v, "a boolean"), m.value_end, path);
    case Kind::List: {
      if (!v.is_array()) return failed(invalid_type(v, "a sequence"), m.value_end, path);
      std::vector<std::string> out;
      out.reserve(v.size());
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (!v[i].is_string()) {
          std::size_t at = i < m.child_ends.size() ? m.child_ends[i] : m.value_end;
          return failed(invalid_type(v[i], "a string"), at, fmt::format("{}[{}]", path, i));
        }
        out.push_back(v[i].get<std::string>());
      }
      return FieldValue(std::move(out));
    }
  }
  return std::nullopt;
}

// nullopt means the field is required. Empty gives an empty list for List and an empty string
// otherwise.
std::optional<FieldValue> absent_value(const FieldSpec& spec) {
  switch (spec.absent) {
    case WhenAbsent::Reject:
      return std::nullopt;
    case WhenAbsent::NoValue:
      return FieldValue(std::monostate{});
    case WhenAbsent::Empty:
      if (spec.kind == Kind::List) return FieldValue(std::vector<std::string>{});
      return FieldValue(std::string{});
  }
  return std::nullopt;
}

std::string length_expected(const Shape& shape) {
  // Example: "struct AutoPayload with 2 elements".
  return fmt::format("{} with {} element{}", shape.name, shape.fields.size(),
                     shape.fields.size() == 1 ? "" : "s");
}

// Reads `text` into one value per field of the shape (declared order), or
// gives the rejection.
std::variant<std::vector<FieldValue>, Reply> read_fields(std::string_view text,
                                                         const Shape& shape) {
  // `high` starts at the first byte; the iterators move it forward as sax_parse reads.
  const char* high = text.data();
  Collector collector(text, shape, &high);
  TrackingIterator first(text.data(), &high);
  TrackingIterator last(text.data() + text.size(), &high);
  // strict makes trailing text after the top value an error, and ignore_comments false makes
  // comments a syntax error.
  const bool ok = json::sax_parse(first, last, &collector, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok || collector.syntax_error()) {
    // A false result with no recorded failure gets a generic message placed at the end of the
    // body.
    Failure f = collector.syntax_error().value_or(Failure{"", "invalid JSON", text.size()});
    return reject(400, "Failed to parse the request body as JSON: " + describe(text, f),
                  "json_syntax");
  }

  TopValue& top = collector.top();
  const std::size_t n = shape.fields.size();
  // One slot per field. In object form, a filled slot means the key was already seen.
  std::vector<std::optional<FieldValue>> got(n);
  std::optional<Failure> fail;

  auto data_error = [&](const Failure& f) {
    return reject(422,
                  "Failed to deserialize the JSON body into the target type: " + describe(text, f),
                  "json_data");
  };

  switch (top.form) {
    case TopValue::Form::Scalar:
      return data_error(Failure{"", invalid_type(top.scalar, shape.name), top.end});
    case TopValue::Form::Object:
      for (const Member& m : top.members) {
        const FieldSpec& spec = shape.fields[m.field];
        if (got[m.field])
          return data_error(Failure{"", fmt::format("duplicate field `{}`", spec.name), m.key_end});
        got[m.field] = decode(m, spec, std::string(spec.name), fail);
        if (fail) return data_error(*fail);
      }
      for (std::size_t i = 0; i < n; ++i) {
        if (got[i]) continue;
        got[i] = absent_value(shape.fields[i]);
        if (!got[i])
          return data_error(
              Failure{"", fmt::format("missing field `{}`", shape.fields[i].name), top.end});
      }
      break;
    // Elements map to fields by position. Too many elements fail after the known ones decode, and
    // a short array passes only if every missing trailing field has an absent value. Example:
    // AutoPayload [true] fails with "invalid length 1, expected struct AutoPayload with 2
    // elements".
    case TopValue::Form::Array:
      for (const Member& m : top.members) {
        got[m.field] = decode(m, shape.fields[m.field], fmt::format("[{}]", m.field), fail);
        if (fail) return data_error(*fail);
      }
      if (top.elements > n)
        return data_error(Failure{
            "", fmt::format("invalid length {}, expected {}", top.elements, length_expected(shape)),
            top.end});
      for (std::size_t i = top.elements; i < n; ++i) {
        got[i] = absent_value(shape.fields[i]);
        if (!got[i])
          return data_error(Failure{
              "",
              fmt::format("invalid length {}, expected {}", top.elements, length_expected(shape)),
              top.end});
      }
      break;
  }

  std::vector<FieldValue> values;
  values.reserve(n);
  // Every slot is filled by now, since each empty one either got an absent value or returned a
  // rejection.
  for (auto& g : got) values.push_back(std::move(*g));
  return values;
}

// Each take assumes the alternative that decode or absent_value yields for that field's kind;
// take_opt maps monostate to nullopt.
std::uint64_t take_u64(FieldValue& v) {
  return std::get<std::uint64_t>(v);
}
std::string take_str(FieldValue& v) {
  return std::move(std::get<std::string>(v));
}
bool take_bool(FieldValue& v) {
  return std::get<bool>(v);
}
std::vector<std::string> take_list(FieldValue& v) {
  return std::move(std::get<std::vector<std::string>>(v));
}
std::optional<std::string> take_opt(FieldValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
  return std::nullopt;
}

// Start-up reads the stored listen text with this very reader; a save must
// not store a text that would stop the next start. Blank texts keep the
// stored value and are not read.
std::optional<std::string> listen_text_refusal(std::string_view text) {
  // The exception text from parse_listen_addrs becomes the 422 message under the listen_addr path.
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  try {
    parse_listen_addrs(trimmed);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// Used by both SwitchPayload and TestNodePayload; only the Shape name differs.
constexpr std::array<FieldSpec, 1> NODE_FIELDS{{{"node_id", Kind::Str, WhenAbsent::Reject}}};

constexpr std::array<FieldSpec, 2> AUTO_FIELDS{{
    {"auto_switch_enabled", Kind::Bool, WhenAbsent::Reject},
    {"candidate_nodes", Kind::List, WhenAbsent::Reject},
}};

// The fill lambda in the SettingsPayload read_json reads results by these positions, so adding or
// moving an entry means changing that lambda and the array size together.
constexpr std::array<FieldSpec, 15> SETTINGS_FIELDS{{
    {"check_interval_min", Kind::U64, WhenAbsent::Reject},
    {"fail_threshold", Kind::U32, WhenAbsent::Reject},
    {"cooldown_min", Kind::U64, WhenAbsent::Reject},
    {"ssh_port", Kind::U16, WhenAbsent::Reject},
    {"ssh_user", Kind::OptStr, WhenAbsent::NoValue},
    {"ssh_auth_mode", Kind::Str, WhenAbsent::Reject},
    {"ssh_password", Kind::OptStr, WhenAbsent::NoValue},
    {"ssh_key_path", Kind::Str, WhenAbsent::Empty},
    {"gateway_override", Kind::Str, WhenAbsent::Empty},
    {"gen204_url", Kind::Str, WhenAbsent::Reject},
    {"candidate_nodes", Kind::List, WhenAbsent::Empty},
    {"auto_switch_enabled", Kind::Bool, WhenAbsent::Reject},
    {"push_url", Kind::Str, WhenAbsent::Empty},
    {"push_interval_min", Kind::U64, WhenAbsent::Reject},
    {"listen_addr", Kind::OptStr, WhenAbsent::NoValue, listen_text_refusal},
}};

// Runs `fill` only on success; a returned reply is the rejection, and nullopt means the payload
// was filled.
template <class Fill>
std::optional<Reply> read_with(std::string_view body, const Shape& shape, Fill fill) {
  auto result = read_fields(body, shape);
  if (auto* r = std::get_if<Reply>(&result)) return std::move(*r);
  fill(std::get<std::vector<FieldValue>>(result));
  return std::nullopt;
}

// ---- query strings ------------------------------------------------------

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '+' becomes a space, and '%' followed by two hex digits becomes one byte; any other '%' stays.
// Example: "a%2Bb+c" gives "a+b c", and the result then passes through utf8_lossy.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return utf8_lossy(out);
}

// Decimal signed 64-bit, read digit by digit: the first fault found names it.
std::variant<std::int64_t, std::string> parse_i64(std::string_view s) {
  if (s.empty()) return std::string("cannot parse integer from empty string");
  bool negative = false;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
    if (s.size() == 1) return std::string("invalid digit found in string");
  }
  // Bounds are checked before each step. Negative values are built downward from zero so that the
  // minimum is reachable. Example: "9223372036854775808" fails on its last digit, while
  // "-9223372036854775808" succeeds.
  std::int64_t v = 0;
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::string("invalid digit found in string");
    const int d = s[i] - '0';
    if (!negative) {
      if (v > (max - d) / 10) return std::string("number too large to fit in target type");
      v = v * 10 + d;
    } else {
      if (v < (min + d) / 10) return std::string("number too small to fit in target type");
      v = v * 10 - d;
    }
  }
  return v;
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> value) {
  if (!value) return false;
  std::string_view s = *value;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u >= 0x7f) return false;
  }
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = s.substr(0, slash);
  std::string_view rest = s.substr(slash + 1);
  auto semi = rest.find(';');
  std::string_view subtype = rest.substr(0, semi);
  // Only whitespace before ';' is trimmed, so "application /json" fails the token check.
  while (!subtype.empty() && (subtype.back() == ' ' || subtype.back() == '\t'))
    subtype.remove_suffix(1);
  if (!is_token(type) || !is_token(subtype)) return false;
  if (semi != std::string_view::npos && !parameters_ok(rest.substr(semi + 1))) return false;
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  auto plus = subtype.rfind('+');
  return plus != std::string_view::npos && iequals(subtype.substr(plus + 1), "json");
}

Reply reject_json_content_type() {
  return reject(415, "Expected request with `Content-Type: application/json`", "json_content_type");
}

Reply reject_body_too_large() {
  return reject(413, "Failed to buffer the request body: length limit exceeded",
                "body_length_limit");
}

Reply reject_body_unreadable(std::string_view detail) {
  return reject(400, "Failed to buffer the request body: " + std::string(detail),
                "body_unreadable");
}

// Each overload fills `out` and returns nullopt, or returns the rejection and leaves `out`
// untouched.
std::optional<Reply> read_json(std::string_view body, SwitchPayload& out) {
  static constexpr Shape shape{"struct SwitchPayload", NODE_FIELDS};
  return read_with(body, shape, [&](std::vector<FieldValue>& v) { out.node_id = take_str(v[0]); });
}

std::optional<Reply> read_json(std::string_view body, TestNodePayload& out) {
  static constexpr Shape shape{"struct TestNodePayload", NODE_FIELDS};
  return read_with(body, shape, [&](std::vector<FieldValue>& v) { out.node_id = take_str(v[0]); });
}

std::optional<Reply> read_json(std::string_view body, AutoPayload& out) {
  static constexpr Shape shape{"struct AutoPayload", AUTO_FIELDS};
  return read_with(body, shape, [&](std::vector<FieldValue>& v) {
    out.auto_switch_enabled = take_bool(v[0]);
    out.candidate_nodes = take_list(v[1]);
  });
}

std::optional<Reply> read_json(std::string_view body, SettingsPayload& out) {
  static constexpr Shape shape{"struct SettingsPayload", SETTINGS_FIELDS};
  return read_with(body, shape, [&](std::vector<FieldValue>& v) {
    out.check_interval_min = take_u64(v[0]);
    // decode has already limited these fields to the u32 and u16 ranges, so the casts keep the
    // value.
    out.fail_threshold = static_cast<std::uint32_t>(take_u64(v[1]));
    out.cooldown_min = take_u64(v[2]);
    out.ssh_port = static_cast<std::uint16_t>(take_u64(v[3]));
    out.ssh_user = take_opt(v[4]);
    out.ssh_auth_mode = take_str(v[5]);
    out.ssh_password = take_opt(v[6]);
    out.ssh_key_path = take_str(v[7]);
    out.gateway_override = take_str(v[8]);
    out.gen204_url = take_str(v[9]);
    out.candidate_nodes = take_list(v[10]);
    out.auto_switch_enabled = take_bool(v[11]);
    out.push_url = take_str(v[12]);
    out.push_interval_min = take_u64(v[13]);
    out.listen_addr = take_opt(v[14]);
  });
}

// Decodes each name and reads only "days", ignoring other names. A second days, or a value that is
// not a decimal i64 (an empty or missing value included), gives a 400. A days already set in `out`
// counts as a duplicate.
std::optional<Reply> read_query(std::string_view query, HistoryQuery& out) {
  auto fail = [](const std::string& text) {
    return reject(400, "Failed to deserialize query string: " + text, "query");
  };
  std::size_t start = 0;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // Setting start past the end stops the loop after the last piece; the <= bound lets an empty
    // final piece be visited and skipped.
    start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string name = form_decode(piece.substr(0, eq));
    if (name != "days") continue;
    if (out.days) return fail("duplicate field `days`");
    std::string value =
        eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    auto parsed = parse_i64(value);
    if (auto* e = std::get_if<std::string>(&parsed)) return fail(*e);
    out.days = std::get<std::int64_t>(parsed);
  }
  return std::nullopt;
}

}  // namespace corvane::web
