// NimbarWorkerRPCService: Ruskel's JSON-RPC service, registered as "ruskel".
//
//   GetVersion     {}                -> {"version", "git_hash", "timestamp"}
//   GetStatus      {"force_fetch"}   -> the worker's address, flag, balances and jobs; the
//                                       remote state is fetched first, inside the call,
//                                       when asked or when it is over 600 seconds old
//   EnableWorker   {}                -> {"success": true, "is_enabled": true}
//   DisableWorker  {}                -> {"success": true, "is_enabled": false}
// EnableWorker and DisableWorker fail with the worker's error (a state file that cannot
// be written, or a registration that failed after the flag and the file changed).
// "status" in GetStatus is always "ok": the worker's own status is not part of it.
//
// Handler holds the node key and answers the node's address (EIP-55, with "0x").
//
// Thread safety: methods are called in parallel by the RPC server. The worker must
// outlive the service.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "chain/crypto/keys/keys.h"
#include "platform/rpc/server.h"
#include "worker/ruskel/render/worker.h"

namespace corvex::worker::ruskel::node {

inline constexpr const char* kServiceName = "ruskel";

class Handler {
 public:
  explicit Handler(crypto::PrivateKey key) : private_key_(std::move(key)) {}
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  std::string GetAddress() const;

 private:
  const crypto::PrivateKey private_key_;
  mutable std::mutex mu_;
  [[maybe_unused]] std::string worker_status_ = "available";  // carried; nothing reads it
  [[maybe_unused]] bool disabled_ = false;
};

struct GetVersionArgs {};
struct GetStatusArgs {
  bool ForceFetch = false;
};
struct EnableWorkerArgs {};
struct DisableWorkerArgs {};

struct GetVersionResult {
  std::string Version, GitHash, Timestamp;
};
struct GetStatusResult {
  std::string Address;
  bool IsEnabled = false;
  std::string Status;
  int64_t CurrentTime = 0;  // whole Unix seconds, written as a decimal text
  std::optional<std::vector<render::PendingBalance>> PendingBalances;
  std::optional<std::vector<std::shared_ptr<render::Job>>> CurrentJobs;
  std::optional<std::vector<render::Job>> PastJobs;
  std::optional<std::vector<std::string>> SupportedJobTypes;
};
struct EnableWorkerResult {
  bool Success = false;
  bool IsEnabled = false;
};
using DisableWorkerResult = EnableWorkerResult;

void from_json(const nlohmann::json& j, GetVersionArgs& a);
void from_json(const nlohmann::json& j, GetStatusArgs& a);
void from_json(const nlohmann::json& j, EnableWorkerArgs& a);
void from_json(const nlohmann::json& j, DisableWorkerArgs& a);
// The results' texts, members in the order of the fields above.
std::string ToJsonText(const GetVersionResult& r);
std::string ToJsonText(const GetStatusResult& r);
std::string ToJsonText(const EnableWorkerResult& r);

class NimbarWorkerRPCService {
 public:
  NimbarWorkerRPCService(Handler* handler, render::Worker* worker)
      : handler_(handler), worker_(worker) {}
  NimbarWorkerRPCService(const NimbarWorkerRPCService&) = delete;
  NimbarWorkerRPCService& operator=(const NimbarWorkerRPCService&) = delete;

  // The four methods, for registering under kServiceName.
  netrpc::Service Methods();

  Status GetVersion(const GetVersionArgs&, GetVersionResult* r);
  Status GetStatus(const GetStatusArgs& a, GetStatusResult* r);
  Status EnableWorker(const EnableWorkerArgs&, EnableWorkerResult* r);
  Status DisableWorker(const DisableWorkerArgs&, DisableWorkerResult* r);

 private:
  Handler* const handler_;
  render::Worker* const worker_;
};

}  // namespace corvex::worker::ruskel::node
