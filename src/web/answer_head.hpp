#pragma once
// The one writer of an answer's head: its bytes as the HTTP library's
// serializer writes them, with the cross-origin layer's headers added.
#include <string>

#include "web/reply.hpp"

namespace corvane::web {

// The cross-origin headers that follow the reply's own.
enum class CrossOrigin {
  None,       // the server's own refusal of a request it could not read
  Preflight,  // Allow-Origin, Allow-Methods and Allow-Headers "*", then Vary
  Answer,     // Allow-Origin and Expose-Headers "*", then Vary
};

// Into `out` (emptied first): the status line of `version` (10 or 11), the
// reply's headers with their values trimmed of blanks and tabs, the
// cross-origin headers, whose Vary joins the reply's own when it has one,
// Content-Length unless the status has no body, and Connection when
// `keep_alive` is not the version's default and the reply does not name it
// itself.
void write_head(std::string& out, const Reply& reply, unsigned version, bool keep_alive,
                CrossOrigin layer);

}  // namespace corvane::web
