/*
 * Reads a JSON body into an ordered list of field values for one Shape, or builds the 400 or 422
 * rejection. nlohmann's SAX parser pulls the body through a TrackingIterator whose high-water mark
 * gives each event a byte offset. The Collector receiving the events keeps the top-level form, the
 * members the shape names with copies of their nested values, and any syntax failure with its
 * path. read_fields then decodes each kept member against its FieldSpec, fills absent fields by
 * their rule, and turns the first failure into a message with a path, a line and a column.
 */
#include "web/json_reader.hpp"

#include <fmt/format.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "json_text.hpp"

namespace corvane::web::json_reader {

namespace {

using nlohmann::json;

// The 129th nested object or array is refused as a syntax error, which bounds the Collector's
// level stack.
constexpr std::size_t MAX_DEPTH = 128;

// An input iterator over the body that records the furthest byte the JSON
// reader has pulled. The reader's events carry no position (only its syntax
// errors do), and each rejection text must give a line and column: at an
// event, this high-water mark is the end of the token just read.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* p, const char** high) : p_(p), high_(high) {}
  reference operator*() const { return *p_; }
  // Each advance records the new position, so the shared mark always sits just past the last byte
  // the parser has pulled.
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
  // Only positions are compared; reaching last's position is the end of the body.
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  const char** high_ = nullptr;
};

// One known member of the object form, or one leading element of the array
// form, with the byte offsets needed for messages.
struct Member {
  // Index into shape.fields of the field this member fills.
  std::size_t field = 0;
  // End offset of the member's key; a duplicate key is reported there.
  std::size_t key_end = 0;
  json value;
  std::size_t value_end = 0;
  // End offsets of the value's direct children, one per element, used to place an error on a bad
  // list entry.
  std::vector<std::size_t> child_ends;
};

struct TopValue {
  enum class Form { Scalar, Object, Array } form = Form::Scalar;
  json scalar;
  std::vector<Member> members;
  // Count of top-level array elements, those past the shape's fields included, so extra elements
  // can be reported.
  std::size_t elements = 0;
  std::size_t end = 0;
};

struct Failure {
  std::string path;
  std::string message;
  // Byte offset into the body, turned into a line and column by where().
  std::size_t offset = 0;
};

// The reader's message without the echo of the token it read, which may be
// most of the body, and need not be valid text.
std::string without_token(std::string_view m, std::string_view token) {
  // Builds the exact suffix the reader appends, so only that echo is cut and the rest of the
  // message is kept.
  const std::string echo = fmt::format("; last read: '{}'", token);
  auto start = m.find(echo);
  if (start == std::string_view::npos) return std::string(m);
  std::string out(m.substr(0, start));
  out += m.substr(start + echo.size());
  return out;
}

// Bytes a JSON number can hold; used to tell whether the last pulled byte still belongs to the
// number.
bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Linear search by exact name; a key the shape lacks gives nullopt, and its value is then only
// walked for depth.
std::optional<std::size_t> field_index(const Shape& shape, std::string_view key) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i)
    if (shape.fields[i].name == key) return i;
  return std::nullopt;
}

// Receives the reader's events. Keeps only what the payload can use: the
// members it knows (values it does not know are checked for depth only).
class Collector {
 public:
  Collector(std::string_view text, const Shape& shape, const char** high)
      : text_(text), shape_(shape), high_(high) {}

  // Every scalar event goes through value(); the flag marks numbers, whose end needs number_end.
  bool null() { return value(json(nullptr), false); }
  bool boolean(bool v) { return value(json(v), false); }
  bool number_integer(json::number_integer_t v) { return value(json(v), true); }
  bool number_unsigned(json::number_unsigned_t v) { return value(json(v), true); }
  bool number_float(json::number_float_t v, const std::string&) { return value(json(v), true); }
  bool string(std::string& v) { return value(json(std::move(v)), false); }
  bool binary(json::binary_t&) { return value(json(), false); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // At the top level the key selects the field and records its end offset until the value arrives;
  // deeper, it only says where a captured nested value goes.
  bool key(std::string& k) {
    Level& l = levels_.back();
    l.key = k;
    l.key_active = true;
    if (levels_.size() == 1) {
      pending_field_ = field_index(shape_, k);
      pending_key_end_ = here();
    } else if (capturing_) {
      nested_key_ = k;
    }
    return true;
  }

  // The exception text carries its own position; everything through the ': ' after "column " is
  // dropped, leaving the description, and the parser's byte position is used instead.
  bool parse_error(std::size_t position, const std::string& token, const json::exception& ex) {
    std::string_view m = ex.what();
    auto col = m.find("column ");
    auto colon = m.find(": ", col == std::string_view::npos ? 0 : col);
    if (colon != std::string_view::npos) m = m.substr(colon + 2);
    syntax_ = Failure{path_text(), without_token(m, token), position};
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

  // Offset of the furthest byte pulled, counted from the start of the body.
  std::size_t here() const { return static_cast<std::size_t>(*high_ - text_.data()); }

  // A number has no closing character, so the reader has pulled the byte
  // after it before the event arrives: step back over that byte, unless the
  // number ran to the end of the body and the last byte pulled is its own.
  std::size_t number_end() const {
    std::size_t p = here();
    // E.g. in {"a":12} the parser pulls the '}' to end the number, so here() is 8; text[7] is '}',
    // not a number byte, so the end is 7, just past the 2. For a body of 12 alone, here() is 2 and
    // stays.
    if (p > 0 && !is_number_char(text_[p - 1])) --p;
    return p;
  }

  // After a complete value: in an object the key is spent so the path stops showing it; in an
  // array the index moves on, which at the top level is the next field.
  void after_value() {
    if (levels_.empty()) return;
    Level& l = levels_.back();
    if (l.object)
      l.key_active = false;
    else
      ++l.index;
  }

  // Picks the field a top-level value fills: by the pending key in the object form, by position in
  // the array form. Unknown keys and elements past the last field get no Member. A repeated key
  // adds a second Member, which read_fields then refuses.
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

  // Puts a nested value into the innermost captured container, under nested_key_ when that
  // container is an object.
  void add(json v) {
    json& parent = *build_.back();
    if (parent.is_array())
      parent.push_back(std::move(v));
    else
      parent[nested_key_] = std::move(v);
  }

  bool value(json v, bool number) {
    // Strings, literals and containers end at the last pulled byte; numbers need the step back.
    const std::size_t end = number ? number_end() : here();
    const std::size_t depth = levels_.size();
    // A bare scalar body is kept whole so read_fields can refuse it by its type.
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
      // Only the member's direct children get end offsets.
      if (depth == 2) top_.members.back().child_ends.push_back(end);
    }
    after_value();
    return true;
  }

  bool open(bool object) {
    const std::size_t depth = levels_.size();
    // depth counts containers already open; returning false stops the parse, and read_fields
    // reports the recorded failure.
    if (depth >= MAX_DEPTH) {
      syntax_ = Failure{path_text(), "recursion limit exceeded", here()};
      return false;
    }
    if (depth == 0) {
      top_.form = object ? TopValue::Form::Object : TopValue::Form::Array;
    } else if (depth == 1) {
      if (Member* m = begin_member()) {
        m->value = object ? json::object() : json::array();
        // From here every nested event is copied into this member's value until its container
        // closes; build_ is the stack of containers being filled. Its pointers stay valid because
        // members grows only at depth 1, after capture has ended, and a container gets a new child
        // only once the previous child has closed and been popped.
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

  bool close() {
    // Copied out before popping so an array's final index gives its element count.
    const Level closed = std::move(levels_.back());
    levels_.pop_back();
    const std::size_t end = here();
    const std::size_t depth = levels_.size();
    if (depth == 0) {
      top_.end = end;
      // closed.index counts every top-level element, not only those the shape names, so extra
      // elements can be reported.
      if (!closed.object) top_.elements = closed.index;
      return true;
    }
    if (depth == 1) {
      if (capturing_) {
        // The member ends at its closing bracket, where type errors on a container value point.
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
    // An object level with no active key ends the path, and the innermost array adds no index;
    // e.g. a bad value at x in {"a":[1,{"b":x}]} gives a[1].b, while one at x in {"a":[1,x]} gives
    // a.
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
  // Borrowed: the Shape must outlive the Collector, as it does inside read_fields.
  const Shape& shape_;
  const char** high_;
  std::vector<Level> levels_;
  TopValue top_;
  // Field chosen by the last top-level key, nullopt for a key the shape lacks; read by the value
  // or container that follows.
  std::optional<std::size_t> pending_field_;
  std::size_t pending_key_end_ = 0;
  bool capturing_ = false;
  std::vector<json*> build_;
  // The latest key inside a captured value; a key event is always followed by its value, so add
  // and open find it there.
  std::string nested_key_;
  std::optional<Failure> syntax_;
};

std::string where(std::string_view text, std::size_t offset) {
  // Clamped so a fallback offset at or past the end still yields a position.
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
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // json::dump writes NaN and infinity as null, so those are named above.
  return json(v).dump();
}

// Phrases the offending value for type messages: scalars with their value, containers only as
// sequence or map.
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
      return "string " + json_text(v);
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

// Returns the decoded value, or nullopt with fail set; failures point at the end of the offending
// value under the given path.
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
      const std::uint64_t max = spec.kind == Kind::U64 ? std::numeric_limits<std::uint64_t>::max()
                                : spec.kind == Kind::U32
                                    ? std::numeric_limits<std::uint32_t>::max()
                                    : std::numeric_limits<std::uint16_t>::max();
      const char* name = spec.kind == Kind::U64 ? "u64" : spec.kind == Kind::U32 ? "u32" : "u16";
      // nlohmann reads non-negative integers as unsigned and negative ones as number_integer, so
      // -1 for a u16 is "invalid value: integer `-1`, expected u16", as is 70000; a float such as
      // 1.0 is an invalid type.
      if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > max)
          return failed(fmt::format("invalid value: integer `{}`, expected {}", u, name),
                        m.value_end, path);
        return FieldValue(u);
      }
      if (v.type() == json::value_t::number_integer)
        return failed(
            fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), name),
            m.value_end, path);
      return failed(invalid_type(v, name), m.value_end, path);
    }
    case Kind::Str:
    case Kind::OptStr: {
      // Null is accepted only for optional strings and becomes monostate.
      if (spec.kind == Kind::OptStr && v.is_null()) return FieldValue(std::monostate{});
      if (!v.is_string()) return failed(invalid_type(v, "a string"), m.value_end, path);
      std::string s = v.get<std::string>();
      // The field's text check runs last, on a value already known to be a string; its refusal
      // text becomes the message.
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
          // The element's own end when it was recorded, else the end of the whole list; the path
          // names the entry, e.g. candidate_nodes[1].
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

// nullopt for a required field, which read_fields turns into an error; monostate for NoValue; an
// empty list or string for Empty.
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

// E.g. "struct AutoPayload with 2 elements".
std::string length_expected(const Shape& shape) {
  return fmt::format("{} with {} element{}", shape.name, shape.fields.size(),
                     shape.fields.size() == 1 ? "" : "s");
}

}  // namespace

std::variant<std::vector<FieldValue>, Reply> read_fields(std::string_view text,
                                                         const Shape& shape) {
  // The mark starts at the body's start, so a failure before any byte is pulled reports offset 0.
  const char* high = text.data();
  Collector collector(text, shape, &high);
  TrackingIterator first(text.data(), &high);
  TrackingIterator last(text.data() + text.size(), &high);
  // strict makes bytes after the value an error; comments are not allowed.
  const bool ok = json::sax_parse(first, last, &collector, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  // A false result with no recorded failure falls back to a plain message at the end of the body.
  if (!ok || collector.syntax_error()) {
    Failure f = collector.syntax_error().value_or(Failure{"", "invalid JSON", text.size()});
    return rejection(400, "Failed to parse the request body as JSON: " + describe(text, f),
                     "json_syntax");
  }

  TopValue& top = collector.top();
  const std::size_t n = shape.fields.size();
  std::vector<std::optional<FieldValue>> got(n);
  std::optional<Failure> fail;

  auto data_error = [&](const Failure& f) {
    return rejection(
        422, "Failed to deserialize the JSON body into the target type: " + describe(text, f),
        "json_data");
  };

  switch (top.form) {
    case TopValue::Form::Scalar:
      // A body that is neither object nor array is refused with the shape's name as the expected
      // type.
      return data_error(Failure{"", invalid_type(top.scalar, shape.name), top.end});
    case TopValue::Form::Object:
      for (const Member& m : top.members) {
        const FieldSpec& spec = shape.fields[m.field];
        // A repeated key is refused at its second occurrence, pointing at the end of that key.
        if (got[m.field])
          return data_error(Failure{"", fmt::format("duplicate field `{}`", spec.name), m.key_end});
        // Members are decoded in body order, so the first bad value in the body is the one
        // reported.
        got[m.field] = decode(m, spec, std::string(spec.name), fail);
        if (fail) return data_error(*fail);
      }
      // Absent fields are filled in table order; the first required one missing is reported at the
      // end of the body.
      for (std::size_t i = 0; i < n; ++i) {
        if (got[i]) continue;
        got[i] = absent_value(shape.fields[i]);
        if (!got[i])
          return data_error(
              Failure{"", fmt::format("missing field `{}`", shape.fields[i].name), top.end});
      }
      break;
    case TopValue::Form::Array:
      for (const Member& m : top.members) {
        // In the array form a field's path is its index, e.g. [3].
        got[m.field] = decode(m, shape.fields[m.field], fmt::format("[{}]", m.field), fail);
        if (fail) return data_error(*fail);
      }
      // Leading elements are decoded before the length is checked, so a bad value is reported
      // ahead of too many elements.
      if (top.elements > n)
        return data_error(Failure{
            "", fmt::format("invalid length {}, expected {}", top.elements, length_expected(shape)),
            top.end});
      // Short arrays pass while each missing trailing field has an absence rule; e.g. [true] for
      // AutoPayload leaves candidate_nodes missing and gives "invalid length 1, expected struct
      // AutoPayload with 2 elements".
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
  // Moved out in field order, the order read_into pairs with the table's rows.
  for (auto& g : got) values.push_back(std::move(*g));
  return values;
}

}  // namespace corvane::web::json_reader
