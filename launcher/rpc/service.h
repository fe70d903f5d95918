// MolvaneRPCService: the launcher's JSON-RPC service "molvane": its version and status,
// and the job history and pending rewards the two outside job agents earned for the node,
// read anew from the agents' own services on every call (nothing is cached).
//
//   GetVersion        "version" "0.0.2", the build's commit hash and time
//   GetStatus         {"Status": "ok"}
//   GetPastJobs       "type" fedml or lavita (any letter case), "page", "num" (0: 10)
//   GetPendingRewards "type" fedml or lavita
//
// The node address the rewards belong to comes from Ombrel (hardware::GetAddress).
// MolvaneRPCServer puts the service on the shared RPC server shell ("/", "/rpc", "/ws")
// at rpc.address:rpc.port.
//
// Thread safety: the methods keep no state and may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "chain/rpc/shell/shell.h"
#include "launcher/rpc/records.h"
#include "platform/config/reader.h"
#include "platform/error/error.h"
#include "platform/rpc/server.h"

namespace corvex::launcher::rpc {

extern const Error ErrInvalidJobType;  // "Invalid job type"

inline constexpr const char* kVersion = "0.0.2";
// The outside services (fixed endpoints, not configuration keys).
inline constexpr const char* kFedmlAgentApi = "http://localhost:40800";
inline constexpr const char* kFedmlRewardService = "https://fedml-reward.corvex.network";
inline constexpr const char* kLavitaModelService = "https://lavita-model.corvex.network";

struct ServiceSettings {
  uint16_t ombrel_rpc_port = 0;  // ombrel.rpcPort, for the node address
  std::string git_hash;          // the build's, as the version command prints them
  std::string timestamp;
  std::string fedml_agent_api = kFedmlAgentApi;
  std::string fedml_reward_service = kFedmlRewardService;
  std::string lavita_model_service = kLavitaModelService;
};

class MolvaneRPCService {
 public:
  explicit MolvaneRPCService(ServiceSettings settings) : settings_(std::move(settings)) {}
  MolvaneRPCService(const MolvaneRPCService&) = delete;
  MolvaneRPCService& operator=(const MolvaneRPCService&) = delete;

  netrpc::Service Methods();

  Status GetVersion(const GetVersionArgs& args, GetVersionResult* reply);
  Status GetStatus(const GetStatusArgs& args, GetStatusResult* reply);
  Status GetPastJobs(const GetPastJobsArgs& args, GetPastJobsResult* reply);
  Status GetPendingRewards(const GetPendingRewardsArgs& args, GetPendingRewardsResult* reply);

  Expected<GetPastJobsResult> GetFedmlPastJobs(uint64_t num, uint64_t page);
  Expected<GetPendingRewardsResult> GetFedmlPendingRewards();
  Expected<GetPastJobsResult> GetLavitaPastJobs(uint64_t num, uint64_t page);
  Expected<GetPendingRewardsResult> GetLavitaPendingRewards();

 private:
  Expected<std::string> LowerCaseAddress();
  Expected<GetPendingRewardsResult> PendingRewardsFrom(const std::string& base,
                                                       bool name_the_service);

  const ServiceSettings settings_;
};

// The service registered as "molvane" on the shared shell. Reads rpc.* from *cfg.
class MolvaneRPCServer {
 public:
  MolvaneRPCServer(ServiceSettings settings, config::Reader* cfg = &config::Global());
  MolvaneRPCServer(const MolvaneRPCServer&) = delete;
  MolvaneRPCServer& operator=(const MolvaneRPCServer&) = delete;

  corvex::rpc::shell::RpcServerShell& shell() { return *shell_; }

 private:
  MolvaneRPCService service_;
  netrpc::Server rpc_;
  std::unique_ptr<corvex::rpc::shell::RpcServerShell> shell_;
};

std::unique_ptr<MolvaneRPCServer> NewMolvaneRPCServer(ServiceSettings settings,
                                                      config::Reader* cfg = &config::Global());

}  // namespace corvex::launcher::rpc
