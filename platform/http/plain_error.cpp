/*
 * Turns a response, whatever it held before, into a short plain-text error.
 */
#include "platform/http/plain_error.h"

namespace corvex::http {

void PlainError(Response& res, boost::beast::http::status status, std::string_view message) {
  namespace bhttp = boost::beast::http;
  // payload() prefers shared bytes to the text body, so they must go before the message is
  // written.
  res.ShareBody({}, {});
  res.result(status);
  res.erase(bhttp::field::content_length);
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body().assign(message);
  res.body().push_back('\n');
}

}  // namespace corvex::http
