// RpcClient and CallRPC: the launcher's JSON-RPC 2.0 calls to Flarn over HTTP.
//
// Each call is one POST of {"jsonrpc":"2.0","id":n,"method":...,"params":[...]} with
// Content-Type and Accept "application/json"; "params" is left out when the list is
// empty, and n counts from 0 per client. The HTTP status is not looked at. The answer's
// "result" is handed back as the raw JSON text it arrived as, so that a member such as
// an exported key file reaches its file byte for byte.
//
// Requests have no time limit: the callers retry on their own schedule. A context, when
// given, ends a request in progress once it is cancelled (the call then fails).
//
// Thread safety: one client may be used from any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/sync/context.h"

namespace corvex::launcher::supervision {

class RpcClient {
 public:
  explicit RpcClient(std::string endpoint) : endpoint_(std::move(endpoint)) {}
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  const std::string& endpoint() const { return endpoint_; }
  uint64_t NextId() { return next_id_.fetch_add(1); }

 private:
  const std::string endpoint_;
  std::atomic<uint64_t> next_id_{0};
};

// One call. True when the answer was a JSON-RPC response without an error object; then
// *result holds the raw text of its "result" ("null" when it had none). A failure logs
// one warning line under the prefix "launcher" and gives false.
bool CallRPC(RpcClient& client, std::string* result, const std::string& method,
             const nlohmann::json& params, const sync::Context* ctx = nullptr);

}  // namespace corvex::launcher::supervision
