/*
 * Answers the launcher's RPC methods by calling outside HTTP services and reshaping their answers.
 * The job type in the request selects the FedML or the Lavita path. FedML history takes two calls,
 * one for the jobs and one for their rewards, joined by job id; the other lookups first ask for
 * the node's address and send it in the query. Failures travel back as error values, and decoding
 * exceptions are caught here. The server class at the end binds these methods to the RPC shell.
 */
#include "launcher/rpc/service.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "launcher/hardware/hardware.h"
#include "platform/http/client.h"

namespace corvex::launcher::rpc {

const Error ErrInvalidJobType("Invalid job type");

namespace {

std::string Lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char above 127 can give.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

enum class JobType { kFedml, kLavita, kInvalid };

JobType TypeOf(const std::string& type) {
  std::string t = Lower(type);
  if (t == "lavita") return JobType::kLavita;
  if (t == "fedml") return JobType::kFedml;
  return JobType::kInvalid;
}

// The query value as a URL carries it (the address is hex, page and num decimal; this
// keeps anything else from changing the query).
std::string QueryEscape(const std::string& v) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high four bits, then the low four, each index the digit table: a space (0x20) becomes
      // "%20" and '/' (0x2F) becomes "%2F".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

netrpc::Service MolvaneRPCService::Methods() {
  netrpc::Service s;
  // Each handler captures this, so the returned service must not be called after this object is
  // gone.
  auto bind = [this](auto method) {
    return [this, method](const auto& a, auto* r) { return (this->*method)(a, r); };
  };
  s.Method<GetVersionArgs, GetVersionResult>("GetVersion", bind(&MolvaneRPCService::GetVersion));
  s.Method<GetStatusArgs, GetStatusResult>("GetStatus", bind(&MolvaneRPCService::GetStatus));
  s.Method<GetPastJobsArgs, GetPastJobsResult>("GetPastJobs",
                                               bind(&MolvaneRPCService::GetPastJobs));
  s.Method<GetPendingRewardsArgs, GetPendingRewardsResult>(
      "GetPendingRewards", bind(&MolvaneRPCService::GetPendingRewards));
  return s;
}

Status MolvaneRPCService::GetVersion(const GetVersionArgs&, GetVersionResult* r) {
  r->version = kVersion;
  r->git_hash = settings_.git_hash;
  r->timestamp = settings_.timestamp;
  return {};
}

Status MolvaneRPCService::GetStatus(const GetStatusArgs&, GetStatusResult* r) {
  r->Status = "ok";
  return {};
}

Status MolvaneRPCService::GetPastJobs(const GetPastJobsArgs& a, GetPastJobsResult* r) {
  // Replaced before the choice of agent, so the Lavita query also carries num=10 when the caller
  // sent 0.
  uint64_t num = a.num == 0 ? 10 : a.num;
  Expected<GetPastJobsResult> out;
  switch (TypeOf(a.type)) {
    case JobType::kLavita:
      out = GetLavitaPastJobs(num, a.page);
      break;
    case JobType::kFedml:
      out = GetFedmlPastJobs(num, a.page);
      break;
    case JobType::kInvalid:
      return Fail(ErrInvalidJobType);
  }
  // *r is assigned only after this check, so a failed call leaves the reply as it was.
  if (!out) return Fail(out.error());
  *r = std::move(*out);
  return {};
}

Status MolvaneRPCService::GetPendingRewards(const GetPendingRewardsArgs& a,
                                            GetPendingRewardsResult* r) {
  Expected<GetPendingRewardsResult> out;
  switch (TypeOf(a.type)) {
    case JobType::kLavita:
      out = GetLavitaPendingRewards();
      break;
    case JobType::kFedml:
      out = GetFedmlPendingRewards();
      break;
    case JobType::kInvalid:
      return Fail(ErrInvalidJobType);
  }
  if (!out) return Fail(out.error());
  *r = std::move(*out);
  return {};
}

Expected<GetPastJobsResult> MolvaneRPCService::GetFedmlPastJobs(uint64_t num, uint64_t page) {
  auto history = http::Post(settings_.fedml_agent_api + "/fedml/api/v2/historyJobStatus",
                            {{"Content-Type", "application/json"}}, "{}");
  if (!history) return Fail(history.error());
  if (history->status != 200)
    return Fail("Failed to get historyJobStatus: " + std::to_string(history->status));
  std::vector<FedmlJob> rows;
  try {
    auto j = Json::parse(history->body);
    if (!j.is_array()) throw Json::type_error::create(302, "not an array", &j);
    // One row with a mistyped member, such as a numeric jobId, throws and fails the whole call,
    // unlike the Lavita history.
    for (const auto& item : j) rows.push_back(item.get<FedmlJob>());
  } catch (const std::exception& e) {
    return Fail(std::string("launcher: FedML history: ") + e.what());
  }

  // Positions count every row, taken or not: a page holds at most num jobs, often fewer.
  std::vector<const FedmlJob*> taken;
  for (uint64_t i = 0; i < rows.size(); ++i) {
    const FedmlJob& row = rows[i];
    // Tested before the page bounds, so rows in other states are passed over but still use up
    // their position.
    if (row.msg != "FINISHED" && row.msg != "KILLED") continue;
    if (i >= num * (page + 1)) break;
    // With num 10 and page 2 the window is positions 20 to 29; of 25 rows, 20 to 24 can be taken.
    // The pointers stay valid because rows is not changed after the parse.
    if (i >= num * page) taken.push_back(&row);
  }

  std::string ids = "{\"job_ids\": [";
  for (size_t k = 0; k < taken.size(); ++k) {
    if (k > 0) ids += ", ";
    // dump quotes and escapes the id. The replace handler matters because the default one throws
    // on invalid UTF-8, and this loop stands outside any try block.
    ids += Json(taken[k]->jobId).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  ids += "]}";
  // Sent even when no job was taken, with the body {"job_ids": []}.
  auto rewards = http::Post(settings_.fedml_reward_service + "/reward_amounts",
                            {{"Content-Type", "application/json"}}, ids);
  if (!rewards) return Fail(rewards.error());
  if (rewards->status != 200)
    return Fail("Failed to get reward amounts: " + std::to_string(rewards->status));
  RewardAmountsResult amounts;
  try {
    from_json(Json::parse(rewards->body), amounts);
  } catch (const std::exception& e) {
    return Fail(std::string("launcher: FedML reward amounts: ") + e.what());
  }
  std::map<std::string, int64_t> by_id;
  // If an id appears twice, the later amount wins.
  for (const auto& a : amounts.body) by_id[a._id] = a.reward_amount;

  GetPastJobsResult result;
  result.status = "success";
  for (const FedmlJob* row : taken) {
    Job job;
    job.id = row->jobId;
    // Scaled by 1000, so 1020 becomes 1020000; the Lavita times below are passed on unscaled.
    job.start_time = row->startedTime * 1000;
    job.end_time = row->endedTime * 1000;
    job.status = "completed";
    auto it = by_id.find(row->jobId);
    // A job the reward service did not list is still returned, with amount 0.
    job.reward_amount = it == by_id.end() ? 0 : it->second;
    // Zero and negative codes leave the error text empty; 7 gives "7". The status stays
    // "completed" either way.
    if (row->errorCode > 0) job.error = std::to_string(row->errorCode);
    result.body.push_back(std::move(job));
  }
  return result;
}

Expected<std::string> MolvaneRPCService::LowerCaseAddress() {
  auto address = hardware::GetAddress(settings_.ombrel_rpc_port);
  if (!address) return Fail(address.error());
  // This lower-case form goes into both the queries and the Lavita job ids.
  return Lower(*address);
}

// Shared by both agents, which differ in the base address and in how a failed HTTP status is
// worded.
Expected<GetPendingRewardsResult> MolvaneRPCService::PendingRewardsFrom(const std::string& base,
                                                                        bool name_the_service) {
  auto address = LowerCaseAddress();
  if (!address) return Fail(address.error());
  auto res = http::Get(base + "/pending_rewards?wallet_address=" + QueryEscape(*address));
  if (!res) return Fail(res.error());
  // The HTTP status has to be judged here, because the decoding below reports no failure: any 200
  // answer ends in success.
  if (res->status != 200) {
    if (name_the_service) return Fail("Failed to call Lavita model service: " + res->status_text);
    return Fail(res->status_text);
  }
  GetPendingRewardsResult result;
  try {
    from_json(Json::parse(res->body), result);
  } catch (const std::exception&) {
    // An answer that does not decode gives what was read of it.
  }
  return result;
}

Expected<GetPendingRewardsResult> MolvaneRPCService::GetFedmlPendingRewards() {
  return PendingRewardsFrom(settings_.fedml_reward_service, false);
}

Expected<GetPendingRewardsResult> MolvaneRPCService::GetLavitaPendingRewards() {
  return PendingRewardsFrom(settings_.lavita_model_service, true);
}

Expected<GetPastJobsResult> MolvaneRPCService::GetLavitaPastJobs(uint64_t num, uint64_t page) {
  auto address = LowerCaseAddress();
  if (!address) return Fail(address.error());
  auto res = http::Get(settings_.lavita_model_service +
                       "/past_jobs?wallet_address=" + QueryEscape(*address) +
                       "&page=" + std::to_string(page) + "&num=" + std::to_string(num));
  if (!res) return Fail(res.error());
  if (res->status != 200) return Fail("Failed to call Lavita model service: " + res->status_text);
  GetLavitaPastJobsResult page_rows;
  try {
    from_json(Json::parse(res->body), page_rows);
  } catch (const std::exception&) {
    // Ignored: the rows read before the failure are kept.
  }
  GetPastJobsResult result;
  // Copied from the service's answer, so it is empty when the body is not JSON, whereas the FedML
  // path sets "success" itself.
  result.status = page_rows.status;
  for (const auto& row : page_rows.body) {
    Job job;
    // Built from address and submit time, for example "0xabcdef...-11" for a submit time of 11.
    job.id = *address + "-" + std::to_string(row.submit_time);
    job.start_time = row.submit_time;
    job.end_time = row.process_time;
    job.reward_amount = row.reward_amount;
    job.error = row.error;
    // These three states are reported as "completed"; any other, such as "failed", passes through
    // unchanged.
    bool done =
        row.status == "unprocessed" || row.status == "processing" || row.status == "processed";
    job.status = done ? "completed" : row.status;
    result.body.push_back(std::move(job));
  }
  return result;
}

MolvaneRPCServer::MolvaneRPCServer(ServiceSettings settings, config::Reader* cfg)
    : service_(std::move(settings)) {
  (void)rpc_.Register("molvane", service_.Methods());
  // The shell is given a pointer to rpc_. The members are declared service_, rpc_, shell_, so the
  // shell is destroyed first and what it uses outlives it.
  shell_ = std::make_unique<corvex::rpc::shell::RpcServerShell>(
      &rpc_, cfg, corvex::rpc::shell::ShellOptions{.log_panics = false});
}

std::unique_ptr<MolvaneRPCServer> NewMolvaneRPCServer(ServiceSettings settings,
                                                      config::Reader* cfg) {
  return std::make_unique<MolvaneRPCServer>(std::move(settings), cfg);
}

}  // namespace corvex::launcher::rpc
