// Error: the JSON-RPC 2.0 error object, and the error value that methods return when a
// call fails with a code of its own.
//
// Its text form is its JSON encoding, members in the order "code", "message", "data"
// ("data" left out when null). A method fails with a JSON-RPC error by returning that
// text as its error (ToStatus), and the server codec sends such a text on as the error
// object itself; any other error text is sent as code -32000 with the text as message.
//
//   return jsonrpc2::NewError(-32010, "wallet is locked").ToStatus();
//
// Thread contract: a value type; copies may be read by any number of threads.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace corvex::rpc::jsonrpc2 {

struct Error {
  int64_t Code = 0;
  std::string Message;
  nlohmann::json Data;  // null: absent

  // The JSON text of the object. Never fails: text that is not valid UTF-8 is replaced
  // and, should the encoding fail all the same, a -32001 object says so.
  std::string Text() const;
  // The error as the suite's error value, with Text() as its message.
  corvex::Error ToError() const { return corvex::Error(Text()); }
  tl::unexpected<corvex::Error> ToStatus() const { return corvex::Fail(ToError()); }

  friend bool operator==(const Error& a, const Error& b) {
    return a.Code == b.Code && a.Message == b.Message && a.Data == b.Data;
  }
};

// A new Error with this code and message and no data.
Error NewError(int64_t code, std::string message);

// The standard codes.
inline constexpr int64_t kCodeParseError = -32700;
inline constexpr int64_t kCodeInvalidRequest = -32600;
inline constexpr int64_t kCodeMethodNotFound = -32601;
inline constexpr int64_t kCodeInvalidParams = -32602;
inline constexpr int64_t kCodeInternalError = -32603;
inline constexpr int64_t kCodeServerError = -32000;
inline constexpr int64_t kCodeEncodingFailed = -32001;

// The predefined errors, made once.
const Error& ErrParse();           // -32700 "parse error"
const Error& ErrInvalidRequest();  // -32600 "invalid request"
const Error& ErrMethodNotFound();  // -32601 "method not found"
const Error& ErrInvalidParams();   // -32602 "invalid params"
const Error& ErrInternal();        // -32603 "internal error"
const Error& ErrServer();          // -32000 "server error"

// The error object that an error text holds, when it is the text form of one (a JSON
// object with an integer "code" and a text "message"); else nullopt.
std::optional<Error> ParseError(std::string_view text);

// JSON text of a string, with text that is not valid UTF-8 replaced.
std::string Quote(std::string_view s);
// JSON text of a value; never throws. An ordered_json keeps its members in the order they
// were put in, where nlohmann::json sorts them.
std::string Dump(const nlohmann::json& v);
std::string Dump(const nlohmann::ordered_json& v);
// Escapes '<', '>' and '&' as \u003c, \u003e and \u0026, so that the JSON can sit in
// an HTML page unharmed. In valid JSON they occur only inside strings.
std::string EscapeHtml(std::string text);

}  // namespace corvex::rpc::jsonrpc2
