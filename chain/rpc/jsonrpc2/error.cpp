/*
 * Builds and reads the text form of JSON-RPC errors, and holds the JSON text helpers that the
 * codec writes with. Error::Text and ParseError are the two directions of one format, which lets
 * an error object travel as a plain error message and be recovered from it. The helpers catch the
 * library's exceptions and give a fallback text.
 */
#include "chain/rpc/jsonrpc2/error.h"

#include <exception>

#include "chain/rpc/jsonrpc2/json_scan.h"

namespace corvex::rpc::jsonrpc2 {

namespace {
constexpr const char* kEncodingFailedMessage = "jsonrpc2: error object could not be encoded";
}

// The arguments to dump mean: no indentation, non-ASCII characters kept as they are, and invalid
// UTF-8 replaced instead of thrown over.
std::string Quote(std::string_view s) {
  try {
    return nlohmann::json(std::string(s))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    // Still a valid JSON string, so text built around it stays parseable.
    return "\"\"";
  }
}

namespace {
// One body for json and ordered_json, which are separate types.
template <class Json>
std::string DumpAny(const Json& v) {
  try {
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "null";
  }
}
}  // namespace

std::string Dump(const nlohmann::json& v) { return DumpAny(v); }
std::string Dump(const nlohmann::ordered_json& v) { return DumpAny(v); }

std::string EscapeHtml(std::string text) {
  // One character becomes six, so each adds 5: "a<b>&c" grows from 6 to 21. The count also lets
  // text with nothing to escape return without a copy being built.
  size_t extra = 0;
  for (char c : text) {
    if (c == '<' || c == '>' || c == '&') extra += 5;
  }
  if (extra == 0) return text;
  std::string out;
  out.reserve(text.size() + extra);
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Written by hand because nlohmann::json would sort "data" before "message".
std::string Error::Text() const {
  try {
    std::string out =
        "{\"code\":" + std::to_string(Code) + ",\"message\":" +
        nlohmann::json(Message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!Data.is_null()) {
      out += ",\"data\":" + Data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    out += "}";
    return out;
  } catch (const std::exception& e) {
    std::string why = Quote(e.what());
    return "{\"code\":" + std::to_string(kCodeEncodingFailed) + ",\"message\":" + why + "}";
  } catch (...) {
    // A JSON string, not an object, so ParseError gives nullopt for it.
    return std::string("\"") + kEncodingFailedMessage + "\"";
  }
}

Error NewError(int64_t code, std::string message) { return Error{code, std::move(message), {}}; }

// Built on the first call; the language makes that initialization thread-safe. The functions below
// work the same way.
const Error& ErrParse() {
  static const Error e = NewError(kCodeParseError, "parse error");
  return e;
}
const Error& ErrInvalidRequest() {
  static const Error e = NewError(kCodeInvalidRequest, "invalid request");
  return e;
}
const Error& ErrMethodNotFound() {
  static const Error e = NewError(kCodeMethodNotFound, "method not found");
  return e;
}
const Error& ErrInvalidParams() {
  static const Error e = NewError(kCodeInvalidParams, "invalid params");
  return e;
}
const Error& ErrInternal() {
  static const Error e = NewError(kCodeInternalError, "internal error");
  return e;
}
const Error& ErrServer() {
  static const Error e = NewError(kCodeServerError, "server error");
  return e;
}

std::optional<Error> ParseError(std::string_view text) {
  // Plain words such as "wallet is locked" stop here, before a parse is tried.
  if (FirstChar(text) != '{' || !IsValidJson(text)) return std::nullopt;
  try {
    auto j = nlohmann::json::parse(text);
    auto code = j.find("code");
    auto message = j.find("message");
    // An integer of either sign passes; a code written as 1.0 is a float and is refused.
    if (code == j.end() || !code->is_number_integer() || message == j.end() ||
        !message->is_string()) {
      return std::nullopt;
    }
    Error e{code->get<int64_t>(), message->get<std::string>(), {}};
    // A missing "data" leaves Data null, the same as a "data" of null.
    if (auto data = j.find("data"); data != j.end()) e.Data = *data;
    return e;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace corvex::rpc::jsonrpc2
