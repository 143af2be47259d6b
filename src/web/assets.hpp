#pragma once
// The dashboard files built into the executable and the answers serving them.
#include <optional>
#include <span>
#include <string_view>

#include "web/body.hpp"

namespace corvane::web {

struct EmbeddedAsset {
  std::string_view name;  // relative to the web folder, "/" between levels
  std::string_view data;  // lives as long as the program
};

inline constexpr std::string_view INDEX_ASSET = "index.html";

// The built-in files, sorted by name in byte order.
std::span<const EmbeddedAsset> embedded_assets();

// Exact, case-sensitive match after backslashes become slashes; nothing for
// an unknown or empty name.
std::optional<EmbeddedAsset> lookup_asset(std::string_view name);

// The content type for a file name by its extension, ASCII case ignored;
// "application/octet-stream" when there is none or it is unknown.
std::string_view content_type_for(std::string_view name);

// 200 with the file (Content-Type, Cache-Control "no-cache"; the page also
// X-Frame-Options and Content-Security-Policy against framing), or 404 "not found".
Reply serve_asset(std::string_view name);
Reply serve_index();
// The built-in file named by the request path without its leading slashes,
// else the page. `path` excludes the query string.
Reply serve_fallback(std::string_view path);

}  // namespace corvane::web
