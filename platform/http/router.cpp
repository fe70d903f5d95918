/*
 * Parses path patterns into literal and variable tokens and hands a request to the first route, in
 * the order added, whose tokens use up the whole path. Handle stores a route after its entire
 * pattern has parsed, so a refused one leaves nothing behind. ServeHTTP runs Match on the stored
 * routes and falls back to NotFound.
 */
#include "platform/http/router.h"

#include "platform/http/plain_error.h"

namespace corvex::http {

Status Router::Handle(std::string_view pattern, Handler handler) {
  auto bad = [&] { return Fail("http: bad route pattern: " + std::string(pattern)); };
  Route r;
  r.handler = std::move(handler);
  size_t at = 0;
  while (at < pattern.size()) {
    size_t open = pattern.find('{', at);
    if (open == std::string_view::npos) open = pattern.size();
    if (open > at) r.tokens.push_back({false, std::string(pattern.substr(at, open - at))});
    if (open == pattern.size()) break;
    size_t close = pattern.find('}', open);
    if (close == std::string_view::npos) return bad();
    std::string_view name = pattern.substr(open + 1, close - open - 1);
    // The first "}" closes a variable, so "{{x}" yields the name "{x" and is refused.
    if (name.empty() || name.find_first_of("{/") != std::string_view::npos) return bad();
    r.tokens.push_back({true, std::string(name)});
    at = close + 1;
  }
  routes_.push_back(std::move(r));
  return {};
}

bool Router::Match(const std::vector<Token>& tokens, size_t i, std::string_view path, size_t pos,
                   std::map<std::string, std::string, std::less<>>* vars) {
  if (i == tokens.size()) return pos == path.size();
  const Token& t = tokens[i];
  if (!t.variable) {
    // pos moves only over text already matched, so it never passes path.size(), beyond which
    // compare would throw.
    if (path.compare(pos, t.text.size(), t.text) != 0) return false;
    return Match(tokens, i + 1, path, pos + t.text.size(), vars);
  }
  size_t end = path.find('/', pos);
  if (end == std::string_view::npos) end = path.size();
  // Longest first, as a greedy "[^/]+" would.
  for (size_t e = end; e > pos; e--) {
    // Variables are stored as the recursion unwinds, so a failed attempt leaves none. For
    // "a.m3u8.m3u8" before ".m3u8", e shrinks until "a.m3u8" remains.
    if (Match(tokens, i + 1, path, e, vars)) {
      (*vars)[t.text] = std::string(path.substr(pos, e - pos));
      return true;
    }
  }
  return false;
}

void Router::ServeHTTP(Response& res, const Request& req, const RequestInfo& info) const {
  std::string_view path(req.target().data(), req.target().size());
  // Without "?" or "#" the search gives npos, and substr keeps the whole target.
  path = path.substr(0, path.find_first_of("?#"));
  for (const auto& r : routes_) {
    std::map<std::string, std::string, std::less<>> vars;
    if (!Match(r.tokens, 0, path, 0, &vars)) continue;
    RequestInfo routed = info;
    for (auto& [k, v] : vars) routed.vars[k] = std::move(v);
    r.handler(res, req, routed);
    return;
  }
  NotFound(res);
}

void NotFound(Response& res) {
  PlainError(res, boost::beast::http::status::not_found, "404 page not found");
}

}  // namespace corvex::http
