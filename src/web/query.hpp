#pragma once
// The reader of query strings into a handler's query type.
#include <cstdint>
#include <optional>
#include <string_view>

#include "web/reply.hpp"

namespace corvane::web {

struct HistoryQuery {
  std::optional<std::int64_t> days;
};

// Reads the query string (without "?"): nothing on success, else the 400
// rejection.
std::optional<Reply> read_query(std::string_view query, HistoryQuery& out);

}  // namespace corvane::web
