// The records of the "molvane" service and of the outside services it reads (the FedML
// agent's history, the FedML reward service, the Lavita model service). JSON member names
// are as the callers and those services write them; the service's results are written
// with their members in the order of the fields below (ToJsonText).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace corvex::launcher::rpc {

using Json = nlohmann::json;

struct GetVersionArgs {};
struct GetVersionResult {
  std::string version, git_hash, timestamp;
};
struct GetStatusArgs {};
struct GetStatusResult {
  std::string Status;
};
struct GetPastJobsArgs {
  std::string type;
  uint64_t page = 0;
  uint64_t num = 0;
};
struct Job {
  std::string id;
  int64_t start_time = 0;
  int64_t end_time = 0;
  std::string status;
  int64_t reward_amount = 0;
  std::string error;
};
struct GetPastJobsResult {
  std::string status;
  std::vector<Job> body;  // written as null when empty
};
struct GetPendingRewardsArgs {
  std::string type;
};
struct PendingRewards {
  std::string pending_rewards;
};
struct GetPendingRewardsResult {
  std::string status;
  PendingRewards body;
};

// Rows and answers of the outside services (only the members the launcher uses).
struct FedmlJob {
  std::string jobId;
  int64_t startedTime = 0;
  int64_t endedTime = 0;
  int64_t errorCode = 0;
  std::string msg;
};
struct RewardAmount {
  std::string _id;
  int64_t reward_amount = 0;
};
struct RewardAmountsResult {
  std::string status;
  std::vector<RewardAmount> body;
};
struct LavitaJob {
  int64_t submit_time = 0;
  std::string hash;
  std::string status;
  int64_t reward_amount = 0;
  float score = 0;
  int64_t reward_ts = 0;
  std::string error;
  int64_t process_time = 0;
};
struct GetLavitaPastJobsResult {
  std::string status;
  std::vector<LavitaJob> body;
};

void from_json(const Json& j, GetVersionArgs&);
std::string ToJsonText(const GetVersionResult& r);
void from_json(const Json& j, GetStatusArgs&);
std::string ToJsonText(const GetStatusResult& r);
void from_json(const Json& j, GetPastJobsArgs& a);
std::string ToJsonText(const Job& job);
std::string ToJsonText(const GetPastJobsResult& r);
void from_json(const Json& j, GetPendingRewardsArgs& a);
std::string ToJsonText(const GetPendingRewardsResult& r);
// Decodes what it can: members of the wrong type are a failure (nlohmann's exception);
// a partly decoded record keeps what was read before the failure.
void from_json(const Json& j, GetPendingRewardsResult& r);
void from_json(const Json& j, FedmlJob& row);
void from_json(const Json& j, RewardAmountsResult& r);
void from_json(const Json& j, GetLavitaPastJobsResult& r);

}  // namespace corvex::launcher::rpc
