/*
 * Checks the web assets built into the program and how they are served. The first tests compare
 * the embedded table with the files in the source tree, byte for byte. They also cover exact name
 * lookup, content types chosen by extension, and the plain `serve_*` helpers. The fixture tests
 * start a real server on a fresh temporary database and send it raw requests. Those requests show
 * that unknown paths fall back to index.html and that only that page carries anti-framing headers.
 * They also show that HEAD mirrors GET and that conditional and range headers are ignored.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/async.hpp"
#include "support/http_test_client.hpp"
#include "web/assets.hpp"

namespace corvane::web {
namespace {

// Reads the file as raw bytes, so line endings are kept and the comparison with the embedded data
// is exact.
std::string source_file(const std::string& name) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/web/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Exactly three entries in this index order shows the table is kept sorted by name.
TEST(Assets, TableIsSortedAndHoldsTheWebFilesByteForByte) {
  auto table = embedded_assets();
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].name, "app.js");
  EXPECT_EQ(table[1].name, "index.html");
  EXPECT_EQ(table[2].name, "tailwind.css");
  // The name is streamed after the check, so a mismatch reports which asset differs.
  for (const auto& a : table) EXPECT_EQ(a.data, source_file(std::string(a.name))) << a.name;
}

TEST(Assets, LookupIsExactAfterBackslashesBecomeSlashes) {
  EXPECT_TRUE(lookup_asset("index.html"));
  EXPECT_EQ(lookup_asset("index.html")->data, source_file("index.html"));
  EXPECT_EQ(lookup_asset("app.js")->name, "app.js");
  // Each miss shows that lookup does no normalizing: case, a leading `./` or `/`, surrounding
  // spaces, percent-encoding, a directory prefix and a cut-short extension all fail.
  for (std::string_view miss : {"", "Index.html", "APP.JS", "./app.js", "/app.js", " app.js",
                                "app.js ", "app%2Ejs", "x/app.js", "app.j"})
    EXPECT_FALSE(lookup_asset(miss)) << miss;
  // Backslashes read like slashes: a name with them matches what the slash form matches.
  EXPECT_FALSE(lookup_asset("x\\app.js"));
  EXPECT_FALSE(lookup_asset("\\app.js"));
}

// The extension is matched without regard to case. It counts only when its dot lies in the last
// path segment with text on both sides, as the `.hidden`, `a.b/c`, `..` and `a.` cases show. svg
// is known even though no svg asset is embedded.
TEST(Assets, ContentTypeByExtension) {
  struct Case {
    std::string_view name;
    std::string_view type;
  } cases[] = {
      {"index.html", "text/html"},
      {"app.js", "text/javascript"},
      {"tailwind.css", "text/css"},
      {"X.CSS", "text/css"},
      {"a/b.Js", "text/javascript"},
      {"noext", "application/octet-stream"},
      {".hidden", "application/octet-stream"},
      {"a.b/c", "application/octet-stream"},
      {"..", "application/octet-stream"},
      {"a.", "application/octet-stream"},
      {"a.unknown", "application/octet-stream"},
      {"logo.svg", "image/svg+xml"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.name), c.type) << c.name;
}

TEST(Assets, ServeAssetAnswers) {
  auto r = serve_asset("tailwind.css");
  EXPECT_EQ(r.status, 200u);
  ASSERT_EQ(r.headers.size(), 2u);  // the page alone adds the framing headers
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/css"}));
  EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"Cache-Control", "no-cache"}));
  // The body refers to the built-in bytes instead of a copy.
  ASSERT_TRUE(std::holds_alternative<std::string_view>(r.body));
  // Equal data pointers prove the response body aliases the table's storage rather than a copy of
  // it.
  EXPECT_EQ(r.body_view().data(), lookup_asset("tailwind.css")->data.data());

  auto missing = serve_asset("nope.js");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body_view(), "not found");
  EXPECT_EQ(missing.header("Content-Type"), "text/plain; charset=utf-8");

  EXPECT_EQ(serve_index().body_view(), source_file("index.html"));
  // The fallback drops any run of leading slashes before lookup, and an empty or bare `/` path
  // gives the index page.
  EXPECT_EQ(serve_fallback("///app.js").body_view(), source_file("app.js"));
  EXPECT_EQ(serve_fallback("/").body_view(), source_file("index.html"));
  EXPECT_EQ(serve_fallback("").body_view(), source_file("index.html"));
}

// Members are built in declaration order, so `dir` exists before `server` opens its database file
// inside it.
class AssetsHttp : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::TestServer server{open_db(dir.file("a.db"))};
};

// The query string is cut off before lookup, and the method does not matter for assets. Any path
// that is not an exact asset name, including unknown `/api` paths and `/api/status/` with its
// trailing slash, gets index.html with status 200.
TEST_F(AssetsHttp, FilesAndFallbackOverHttp) {
  struct Case {
    std::string_view method;
    std::string_view target;
    std::string file;
    std::string_view type;
  } cases[] = {
      {"GET", "/", "index.html", "text/html"},
      {"GET", "/index.html", "index.html", "text/html"},
      {"GET", "/app.js", "app.js", "text/javascript"},
      {"GET", "//app.js", "app.js", "text/javascript"},
      {"GET", "/app.js?v=3&x", "app.js", "text/javascript"},
      {"GET", "/tailwind.css", "tailwind.css", "text/css"},
      {"GET", "/APP.JS", "index.html", "text/html"},
      {"GET", "/x/app.js", "index.html", "text/html"},
      {"GET", "/app%2Ejs", "index.html", "text/html"},
      {"GET", "/api/status/", "index.html", "text/html"},
      {"GET", "/api/unknown", "index.html", "text/html"},
      {"POST", "/app.js", "app.js", "text/javascript"},
      {"DELETE", "/app.js", "app.js", "text/javascript"},
      {"PUT", "/elsewhere", "index.html", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    auto r = test::http_request(server.port(), c.method, c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_FALSE(r.header("ETag"));
    EXPECT_FALSE(r.header("Last-Modified"));
    EXPECT_EQ(r.body, source_file(c.file));
  }
}

TEST_F(AssetsHttp, OnlyThePageRefusesToBeFramed) {
  const std::string cors =
      "Access-Control-Allow-Origin: *\r\nAccess-Control-Expose-Headers: *\r\n"
      "Vary: origin, access-control-request-method, access-control-request-headers\r\n";
  // The whole head is compared as one string, so header order, the CORS block and the
  // Content-Length of index.html are all fixed.
  const std::string page_head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-cache\r\n"
      "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n" +
      cors + "Content-Length: " + std::to_string(source_file("index.html").size()) + "\r\n\r\n";
  for (std::string_view method : {"GET", "HEAD"}) {
    for (std::string_view target :
         {"/", "/index.html", "/somewhere/else", "/api/unknown", "/x/app.js"}) {
      SCOPED_TRACE(std::string(method) + " " + std::string(target));
      test::HttpConnection c(server.port());
      c.send(test::request_bytes(server.port(), method, target));
      // Passing true tells the reader a HEAD answer carries no body, so it stops after the head.
      EXPECT_EQ(c.read_response(method == "HEAD").head, page_head);
    }
  }
  // Answers that are not the page stay as they were.
  struct Case {
    std::string_view method;
    std::string_view target;
    int status;
  } others[] = {
      {"GET", "/api/status", 200},   {"GET", "/api/settings", 200},  {"POST", "/", 405},
      {"OPTIONS", "/", 200},         {"GET", "/app.js", 200},        {"POST", "/app.js", 200},
      {"GET", "/tailwind.css", 200}, {"POST", "/api/check-now", 200}};
  for (const auto& c : others) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    auto r = test::http_request(server.port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.header("X-Frame-Options"));
    EXPECT_FALSE(r.header("Content-Security-Policy"));
  }
}

TEST_F(AssetsHttp, HeadGivesTheHeadersOfGetWithoutBody) {
  auto get = test::http_request(server.port(), "GET", "/tailwind.css");
  test::HttpConnection c(server.port());
  c.send(test::request_bytes(server.port(), "HEAD", "/tailwind.css"));
  auto head = c.read_response(true);
  EXPECT_EQ(head.status, 200);
  // HEAD must repeat GET's headers exactly, including the full Content-Length, while sending no
  // body.
  EXPECT_EQ(head.headers, get.headers);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(source_file("tailwind.css").size()));
  // Nothing follows the head: the next answer on the connection is the next request's.
  c.send(test::request_bytes(server.port(), "GET", "/app.js"));
  EXPECT_EQ(c.read_response().body, source_file("app.js"));
}

// None of these headers leads to a 304 or 206. The full file comes back with status 200.
TEST_F(AssetsHttp, ConditionalAndRangeRequestsGetTheWholeFile) {
  auto r = test::http_request(server.port(), "GET", "/app.js",
                              {{"If-None-Match", "*"},
                               {"Range", "bytes=0-1"},
                               {"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, source_file("app.js"));
}

}  // namespace
}  // namespace corvane::web
