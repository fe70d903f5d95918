/*
 * Performs one JSON-RPC call: builds the request, posts it, checks that the body is a JSON object,
 * and scans its top-level members for an error or a result. Values stay raw text throughout, so
 * the result is never parsed and written anew. Failures are logged here and reported only as
 * false.
 */
#include "launcher/supervision/rpc_call.h"

#include "chain/rpc/jsonrpc2/json_scan.h"
#include "launcher/supervision/command/log.h"
#include "platform/http/client.h"

namespace corvex::launcher::supervision {
using command::Logger;
namespace {

namespace jsonrpc2 = rpc::jsonrpc2;

// What a warning line may show of an answer: every member but "result", which can hold
// key material.
std::string Describe(const std::vector<std::pair<std::string, std::string_view>>& members) {
  std::string out = "{";
  for (const auto& [key, raw] : members) {
    if (key == "result") continue;
    // A length above 1 means a member already follows the brace, so skipping "result" leaves no
    // stray comma.
    if (out.size() > 1) out += ",";
    out += nlohmann::json(key).dump() + ":" + std::string(raw);
  }
  return out + "}";
}

}  // namespace

bool CallRPC(RpcClient& client, std::string* result, const std::string& method,
             const nlohmann::json& params, const sync::Context* ctx) {
  nlohmann::ordered_json req;
  req["jsonrpc"] = "2.0";
  req["id"] = client.NextId();
  req["method"] = method;
  if (params.is_array() && !params.empty()) req["params"] = params;
  // With the replace handler, invalid UTF-8 in a parameter becomes a replacement character instead
  // of making dump throw.
  const std::string body = req.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto res =
      http::Send("POST", client.endpoint(),
                 {.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                  .body = body,
                  .ctx = ctx});
  if (!res) {
    Logger().Warnf("client.Call res: {}, error: {}", "<nil>", res.error().message());
    return false;
  }
  if (!jsonrpc2::IsValidJson(res->body) || jsonrpc2::FirstChar(res->body) != '{') {
    Logger().Warnf(
        "client.Call res: {}, error: {}", "<nil>",
        "the answer is not a JSON-RPC response (HTTP status " + std::to_string(res->status) + ")");
    return false;
  }
  auto members = jsonrpc2::SplitObject(res->body);
  std::string_view raw_result = "null";
  for (const auto& [key, raw] : members) {
    // An explicit "error":null counts as no error. A real one returns before *result is written,
    // leaving the caller's text unchanged.
    if (key == "error" && raw != "null") {
      Logger().Warnf("res: {}, {}", Describe(members), std::string(raw));
      return false;
    }
    if (key == "result") raw_result = raw;
  }
  if (result) *result = std::string(raw_result);
  return true;
}

}  // namespace corvex::launcher::supervision
