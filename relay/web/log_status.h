// HandleLogs and HandleStatus: the handlers of "/api/logs" and "/api/status".
//
// With the query parameter "format" whose first value is "json" in any case, each
// answers JSON ("Content-Type: application/json"): the log ring's JSON form (an array of
// {"ID","Data"}, oldest first, "[]" when empty) or the node status's JSON form. Otherwise
// text ("Content-Type: text/plain"): every line of the ring, oldest first, or the
// status's YAML form. A status that cannot be encoded gets 500 with the error's text.
//
// HandleStatus copies the status under G's lock and encodes and writes the copy after
// releasing it, so that a slow client never holds up the node's other users of G.
//
// Thread safety: any number of requests at once; the ring and G guard themselves.
#pragma once

#include "platform/http/handler.h"

namespace corvex::relay::web {

void HandleLogs(http::Response& res, const http::Request& req, const http::RequestInfo& info);
void HandleStatus(http::Response& res, const http::Request& req, const http::RequestInfo& info);

}  // namespace corvex::relay::web
