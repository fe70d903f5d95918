// The JSON-RPC 2.0 messages on the wire and the rules they must meet.
//
// A request object is {"jsonrpc":"2.0","method":text} with optional "params" (an array
// or an object) and "id" (a number, a string or null; absent for a notification), and
// nothing else. A response object is {"jsonrpc":"2.0","id":...} with exactly one of
// "result" and "error". Ids and parameters keep their raw text, so that an id comes back
// exactly as it was sent.
//
// Thread contract: plain functions over values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chain/rpc/jsonrpc2/error.h"
#include "platform/error/error.h"

namespace corvex::rpc::jsonrpc2 {

extern const corvex::Error ErrBadRequest;  // "bad request"

// The name of the batch call: service "JSONRPC2", method "Batch".
inline constexpr std::string_view kBatchService = "JSONRPC2";
inline constexpr std::string_view kBatchMethod = "JSONRPC2.Batch";

// The answer to an invalid batch element and to an invalid request, exactly.
inline constexpr std::string_view kInvalidRequestResponse =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})";
inline constexpr std::string_view kParseErrorResponse =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})";

struct ServerRequest {
  std::string method;
  std::optional<std::string> params;  // raw text; absent when the member is
  std::optional<std::string> id;      // raw text ("null" for a null id); absent: a notification
};

// Checks a JSON value text (one that the reader accepted) against the request rules.
// Fails with ErrBadRequest.
Expected<ServerRequest> ParseRequest(std::string_view text);

struct ClientResponse {
  std::optional<uint64_t> id;         // nullopt: the id was null
  std::optional<std::string> result;  // raw text ("null" for a null result)
  std::optional<Error> error;
};

// Checks a JSON value text against the response rules. Fails with "bad response: "
// followed by the text.
Expected<ClientResponse> ParseResponse(std::string_view text);

}  // namespace corvex::rpc::jsonrpc2
