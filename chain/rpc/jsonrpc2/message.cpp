/*
 * Turns an object text that the JSON reader accepted into a checked request or response record.
 * Both parsers first split the text into a map from key to raw value, then judge members by their
 * presence, first character and number, and decode a string only where its content matters. The
 * map holds views into the caller's text, so whatever a record keeps as raw text is copied into a
 * string of its own before the parser returns.
 */
#include "chain/rpc/jsonrpc2/message.h"

#include <charconv>
#include <map>
#include <nlohmann/json.hpp>

#include "chain/rpc/jsonrpc2/json_scan.h"

namespace corvex::rpc::jsonrpc2 {

const corvex::Error ErrBadRequest("bad request");

namespace {

using Members = std::map<std::string, std::string_view>;

// The members of an object text by key; a repeated key keeps its last value, as a
// JSON reader filling a record or a map would.
Members ToMap(std::string_view object) {
  Members m;
  // Assignment lets a later duplicate replace an earlier one, so {"id":1,"id":2} yields one entry
  // with 2, and the member counts checked by the parsers count a repeated key once.
  for (auto& [k, v] : SplitObject(object)) m[k] = v;
  return m;
}

// The text a JSON string holds; nullopt when the raw value is not a string.
std::optional<std::string> DecodeString(std::string_view raw) {
  // The size test also keeps size() - 2 below from wrapping around.
  if (raw.size() < 2 || raw.front() != '"') return std::nullopt;
  // Without a backslash the bytes between the quotes are already the text, so the JSON library is
  // needed only to resolve escapes.
  if (raw.find('\\') == std::string_view::npos) {
    return std::string(raw.substr(1, raw.size() - 2));
  }
  try {
    return nlohmann::json::parse(raw).get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A member that a record field of text type accepts: a string or null.
bool TextOrNull(const Members& m, const char* key) {
  auto it = m.find(key);
  // A missing member and a null pass here; callers that require the member refuse those two cases
  // themselves.
  return it == m.end() || it->second == "null" || FirstChar(it->second) == '"';
}

bool IsNull(std::string_view raw) { return raw == "null"; }

}  // namespace

Expected<ServerRequest> ParseRequest(std::string_view text) {
  if (FirstChar(text) != '{') return Fail(ErrBadRequest);
  Members m = ToMap(text);
  if (!TextOrNull(m, "jsonrpc") || !TextOrNull(m, "method")) return Fail(ErrBadRequest);

  auto jsonrpc = m.find("jsonrpc");
  auto method = m.find("method");
  if (jsonrpc == m.end() || IsNull(jsonrpc->second) || method == m.end() ||
      IsNull(method->second)) {
    return Fail(ErrBadRequest);
  }
  auto params = m.find("params");
  auto id = m.find("id");
  bool has_params = params != m.end(), has_id = id != m.end();
  // jsonrpc and method are known to be present, so the count exposes strangers: three members with
  // neither params nor id, such as one named "ID", means an unknown member.
  switch (m.size()) {
    case 2:
      break;
    case 3:
      if (!has_params && !has_id) return Fail(ErrBadRequest);
      break;
    case 4:
      if (!has_params || !has_id) return Fail(ErrBadRequest);
      break;
    default:
      return Fail(ErrBadRequest);
  }
  // A value that cannot be decoded is nullopt, which also compares unequal to "2.0".
  if (DecodeString(jsonrpc->second) != "2.0") return Fail(ErrBadRequest);

  ServerRequest req;
  auto name = DecodeString(method->second);
  if (!name) return Fail(ErrBadRequest);
  req.method = std::move(*name);
  if (has_params) {
    char c = FirstChar(params->second);
    if (c != '[' && c != '{') return Fail(ErrBadRequest);
    req.params.emplace(params->second);
  }
  if (has_id) {
    char c = FirstChar(id->second);
    // The text has passed the grammar, so its first character tells its type; what remains is a
    // number, a string or null. A null id is stored as the text "null", which keeps it apart from
    // an absent one.
    if (!IsNull(id->second) && (c == '\0' || c == 't' || c == 'f' || c == '{' || c == '[')) {
      return Fail(ErrBadRequest);
    }
    req.id.emplace(id->second);
  }
  return req;
}

Expected<ClientResponse> ParseResponse(std::string_view text) {
  auto bad = [&] { return Fail("bad response: " + std::string(text)); };
  if (FirstChar(text) != '{') return bad();
  Members m = ToMap(text);
  if (!TextOrNull(m, "jsonrpc")) return bad();

  ClientResponse resp;
  auto id = m.find("id");
  if (id != m.end() && !IsNull(id->second)) {
    // An unsigned 64-bit call number: digits only, no sign, fraction or exponent.
    uint64_t v = 0;
    auto s = id->second;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character it cannot use, so 1.50 parses as 1 with text left
    // over and is refused here, as is a value past 64 bits.
    if (ec != std::errc() || end != s.data() + s.size()) return bad();
    resp.id = v;
  }
  auto error = m.find("error");
  bool error_null = error != m.end() && IsNull(error->second);
  if (error != m.end() && !error_null) {
    if (FirstChar(error->second) != '{') return bad();
    Members e = ToMap(error->second);
    auto code = e.find("code");
    auto message = e.find("message");
    if (code == e.end() || IsNull(code->second) || message == e.end() || IsNull(message->second)) {
      return bad();
    }
    bool has_data = e.count("data") > 0;
    // Nothing beyond code, message and data may stand in the error object.
    if (e.size() > (has_data ? 3u : 2u)) return bad();
    int64_t c = 0;
    auto cs = code->second;
    auto [end, ec] = std::from_chars(cs.data(), cs.data() + cs.size(), c);
    if (ec != std::errc() || end != cs.data() + cs.size()) return bad();
    auto msg = DecodeString(message->second);
    if (!msg) return bad();
    Error err{c, std::move(*msg), {}};
    if (has_data) {
      try {
        err.Data = nlohmann::json::parse(e["data"]);
      } catch (const std::exception&) {
        return bad();
      }
    }
    resp.error = std::move(err);
  }

  auto jsonrpc = m.find("jsonrpc");
  auto result = m.find("result");
  bool has_result = result != m.end(), has_error = error != m.end();
  if (jsonrpc == m.end() || id == m.end()) return bad();
  // A null error still counts as present, so {"result":1,"error":null} has both members and fails.
  if (has_result == has_error) return bad();
  // jsonrpc, id and one of result or error make three; a fourth is a stranger.
  if (m.size() > 3) return bad();
  if (DecodeString(jsonrpc->second) != "2.0") return bad();
  if (has_error && error_null) return bad();
  // A null id is accepted only beside an error, the shape of kParseErrorResponse.
  if (!has_error && !resp.id) return bad();
  if (has_result) resp.result.emplace(result->second);
  return resp;
}

}  // namespace corvex::rpc::jsonrpc2
