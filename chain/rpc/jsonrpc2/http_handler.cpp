/*
 * Serves one HTTP POST as one JSON-RPC exchange: it checks method and media type, packs what the
 * request tells of its caller into a call context, and runs the server over the body text. The
 * answer is written straight into the response body, and the status follows from whether anything
 * was written. The handler keeps only a server pointer, so concurrent calls share no state of its
 * own.
 */
#include "chain/rpc/jsonrpc2/http_handler.h"

#include <algorithm>
#include <cstring>

#include "chain/rpc/jsonrpc2/server_codec.h"
#include "chain/rpc/jsonrpc2/text_exchange.h"
#include "platform/rpc/peer_info.h"

namespace corvex::rpc::jsonrpc2 {

namespace http = boost::beast::http;

namespace {

// The key under which the HTTP request travels in a call's context.
const char kHttpRequestKey = 0;

bool IsTokenChar(char c) {
  // The casts matter where char is signed: bytes from 0x80 up would be negative and compare as
  // below 0x20.
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

}  // namespace

// Example: "Application/JSON; charset=utf-8" splits at 16, the parameter passes as name "charset"
// and value "utf-8", and the result is "application/json".
std::string MediaType(std::string_view v) {
  size_t semi = v.find(';');
  std::string_view type = Trim(v.substr(0, semi));
  size_t slash = type.find('/');
  // A '/' is not a token character, so a second slash fails here too.
  if (slash == std::string_view::npos || !IsToken(type.substr(0, slash)) ||
      !IsToken(type.substr(slash + 1))) {
    return "";
  }
  // Parameters must be well-formed too: name=token or name="quoted string".
  std::string_view rest = semi == std::string_view::npos ? "" : v.substr(semi);
  // On each pass rest starts with ';': the first time from the substr above, later by the check at
  // the loop's end.
  while (!rest.empty()) {
    rest.remove_prefix(1);  // ';'
    rest = Trim(rest);
    if (rest.empty()) break;  // a trailing ';' is tolerated
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos || !IsToken(Trim(rest.substr(0, eq)))) return "";
    rest = Trim(rest.substr(eq + 1));
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // Skips the character after a backslash, so an escaped quote does not end the string.
        if (rest[i] == '\\') ++i;
      }
      // No closing quote was found.
      if (i >= rest.size()) return "";
      rest = Trim(rest.substr(i + 1));
    } else {
      size_t end = 0;
      while (end < rest.size() && IsTokenChar(rest[end])) ++end;
      if (end == 0) return "";
      rest = Trim(rest.substr(end));
    }
    if (!rest.empty() && rest.front() != ';') return "";
  }
  std::string out(type);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Makes batch calls available on the given server itself; one that already has the service is left
// as it is.
HttpHandler::HttpHandler(netrpc::Server* server) : server_(server ? server : &netrpc::DefaultServer()) {
  RegisterBatchService(*server_);
}

void HttpHandler::ServeHTTP(HttpResponse& res, const HttpRequest& req,
                            const std::string& remote_address, const sync::Context& cancel) const {
  // Set before the checks, so that refusals carry the header too.
  res.set(http::field::content_type, "application/json");
  res.body().clear();
  if (req.method() != http::verb::post) {
    res.result(http::status::method_not_allowed);
    return;
  }
  auto ct = req.find(http::field::content_type);
  if (ct == req.end() ||
      MediaType(std::string_view(ct->value().data(), ct->value().size())) != "application/json") {
    res.result(http::status::unsupported_media_type);
    return;
  }

  // Copies the strings, so a method may keep the info after req is gone.
  auto info = std::make_shared<HttpRequestInfo>();
  info->method = std::string(req.method_string());
  info->target = std::string(req.target());
  info->remote_address = remote_address;
  // A header sent twice gives two entries.
  for (const auto& f : req) {
    info->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  netrpc::PeerInfo peer{remote_address, std::nullopt};
  if (auto origin = req.find(http::field::origin); origin != req.end()) {
    peer.origin = std::string(origin->value());
  }
  // The key is the address of kHttpRequestKey; its value plays no part.
  netrpc::CallContext ctx = netrpc::WithPeerInfo(
      netrpc::CallContext(cancel).WithValue(&kHttpRequestKey, std::move(info)), std::move(peer));

  auto conn = std::make_shared<TextExchange>(req.body(), &res.body());
  ServerCodec codec(conn, server_, std::move(ctx));
  (void)server_->ServeRequest(codec);
  // Decided after the call has run; a JSON-RPC error is also a written answer, hence 200.
  res.result(conn->written() ? http::status::ok : http::status::no_content);
}

std::shared_ptr<const HttpRequestInfo> HttpRequestFromContext(const netrpc::CallContext& ctx) {
  // The cast is unchecked: only an HttpRequestInfo may be stored under this key. A null pointer
  // stays null.
  return std::static_pointer_cast<const HttpRequestInfo>(ctx.Value(&kHttpRequestKey));
}

}  // namespace corvex::rpc::jsonrpc2
