#pragma once
// The strict reader of a JSON body into the values of a field table, with
// the exact texts of its 400 (malformed JSON) and 422 (wrong shape)
// rejections. The payload types and their tables are in web/json_body.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "web/reply.hpp"

namespace corvane::web::json_reader {

enum class Kind { U64, U32, U16, Str, OptStr, Bool, List };
enum class WhenAbsent { Reject, Empty, NoValue };

// What a value of a text field must also pass: the refusal's text, or nothing.
using TextCheck = std::optional<std::string> (*)(std::string_view);

struct FieldSpec {
  std::string_view name;
  Kind kind = Kind::Str;
  WhenAbsent absent = WhenAbsent::Reject;
  TextCheck check = nullptr;
};

// A payload type as the messages name it ("struct SwitchPayload") and its
// fields in declared order (the order of the array form).
struct Shape {
  std::string_view name;
  std::span<const FieldSpec> fields;
};

// One field's value: a number (unsigned, within the field's width), a flag,
// a text, a list of texts, or no value (an optional text absent or null).
using FieldValue =
    std::variant<std::monostate, std::uint64_t, bool, std::string, std::vector<std::string>>;

// Reads `text` into one value per field of the shape, in declared order
// (absent fields take their absent value), or gives the 400 or 422
// rejection. Throws nothing but std::bad_alloc.
std::variant<std::vector<FieldValue>, Reply> read_fields(std::string_view text, const Shape& shape);

}  // namespace corvane::web::json_reader
