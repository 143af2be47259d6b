#pragma once
// Whether a request's Content-Type announces a JSON body.
#include <optional>
#include <string_view>

namespace corvane::web {

// True for a readable media type application/json or application/*+json,
// parameters allowed; false when the header is absent.
bool is_json_content_type(std::optional<std::string_view> value);

}  // namespace corvane::web
