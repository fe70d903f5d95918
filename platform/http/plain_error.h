// PlainError: the plain-text form of an error answer, as HTTP servers commonly give it:
// the status, "Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options:
// nosniff", and the message followed by a line feed as the body. Any Content-Length set
// before is dropped; the server sets it from the body.
//
// Thread safety: works on the caller's response only.
#pragma once

#include <string_view>

#include "platform/http/handler.h"

namespace corvex::http {

void PlainError(Response& res, boost::beast::http::status status, std::string_view message);

}  // namespace corvex::http
