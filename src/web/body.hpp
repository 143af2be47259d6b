#pragma once
// Everything a request's road needs to turn bytes into a handler's input:
// answers and the server's standard rejections, the Content-Type check, the
// JSON body reader and the query reader.
#include "web/content_type.hpp"
#include "web/json_body.hpp"
#include "web/query.hpp"
#include "web/reply.hpp"
