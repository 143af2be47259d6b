/*
 * Serves the dashboard files compiled into the program. A requested name is normalised and looked
 * up by binary search in a table sorted by name, and the Content-Type comes from the name's
 * extension. The reply body is set to the stored data. serve_fallback sends any path that names no
 * built-in file to the page, so paths the dashboard handles itself still load it.
 */
#include "web/assets.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "text.hpp"

namespace corvane::embedded {
extern const std::string_view index_html;
extern const std::string_view app_js;
extern const std::string_view tailwind_css;
}  // namespace corvane::embedded

namespace corvane::web {

namespace {

// Maps one extension, without its dot, to the Content-Type value sent for it.
struct TypeEntry {
  std::string_view extension;  // lower case
  std::string_view type;
};

// content_type_for scans this table in a straight line, so order is free, but entries must stay
// lower case because the extension is lowered before comparing.
constexpr std::array<TypeEntry, 17> CONTENT_TYPES{{
    {"css", "text/css"},
    {"gif", "image/gif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"mjs", "text/javascript"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
}};

// Searches only the segment after the last slash. "js/app.min.js" gives "js", while ".hidden",
// "README" and ".." give empty, and a dot inside a folder name is never seen.
std::string_view extension_of(std::string_view name) {
  auto slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (last == "..") return {};
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return last.substr(dot + 1);
}

}  // namespace

std::span<const EmbeddedAsset> embedded_assets() {
  // Built on first use: the data symbols live in another translation unit.
  static const std::array<EmbeddedAsset, 3> table{{
      {"app.js", embedded::app_js},
      {"index.html", embedded::index_html},
      {"tailwind.css", embedded::tailwind_css},
  }};
  return table;
}

// Backslashes become slashes on a copy, so a name written with backslashes matches the stored one.
// The binary search depends on embedded_assets staying sorted in byte order.
std::optional<EmbeddedAsset> lookup_asset(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::string key(name);
  std::replace(key.begin(), key.end(), '\\', '/');
  auto table = embedded_assets();
  auto it =
      std::lower_bound(table.begin(), table.end(), key,
                       [](const EmbeddedAsset& a, const std::string& k) { return a.name < k; });
  // lower_bound gives the first name not less than the key, so only an exact equal counts as
  // found.
  if (it == table.end() || it->name != key) return std::nullopt;
  return *it;
}

std::string_view content_type_for(std::string_view name) {
  const std::string ext = ascii_to_lower(extension_of(name));
  if (ext.empty()) return "application/octet-stream";
  for (const auto& entry : CONTENT_TYPES)
    if (entry.extension == ext) return entry.type;
  return "application/octet-stream";
}

Reply serve_asset(std::string_view name) {
  auto asset = lookup_asset(name);
  if (!asset) return plain_reply(404, "not found");
  Reply r;
  r.status = 200;
  // The type comes from the requested name, not from the stored one.
  r.headers.emplace_back("Content-Type", std::string(content_type_for(name)));
  r.headers.emplace_back("Cache-Control", "no-cache");
  if (asset->name == INDEX_ASSET) {
    // The cross-origin refusal cannot see clicks made inside a frame: the
    // page is never shown in one.
    r.headers.emplace_back("X-Frame-Options", "DENY");
    r.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
  }
  r.body = asset->data;
  return r;
}

Reply serve_index() {
  return serve_asset(INDEX_ASSET);
}

// "/app.js" and "//app.js" both serve app.js, while "/settings" or "/" serve index.html. Checking
// lookup_asset first means this path never answers 404.
Reply serve_fallback(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (!path.empty() && lookup_asset(path)) return serve_asset(path);
  return serve_asset(INDEX_ASSET);
}

}  // namespace corvane::web
