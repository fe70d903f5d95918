#include "launcher/rpc/records.h"

namespace corvex::launcher::rpc {

namespace {

// A member read when present and not null; a mistyped one throws (nlohmann's type error).
template <class T>
void Read(const Json& j, const char* name, T& out) {
  auto it = j.find(name);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

void RequireObject(const Json& j) {
  if (!j.is_object()) throw Json::type_error::create(302, "not an object", &j);
}

}  // namespace

void from_json(const Json& j, GetVersionArgs&) {}
void to_json(Json& j, const GetVersionResult& r) {
  j = Json{{"version", r.version}, {"git_hash", r.git_hash}, {"timestamp", r.timestamp}};
}
void from_json(const Json& j, GetStatusArgs&) {}
void to_json(Json& j, const GetStatusResult& r) { j = Json{{"Status", r.Status}}; }

void from_json(const Json& j, GetPastJobsArgs& a) {
  RequireObject(j);
  Read(j, "type", a.type);
  Read(j, "page", a.page);
  Read(j, "num", a.num);
}

void to_json(Json& j, const Job& job) {
  j = Json{{"id", job.id},         {"start_time", job.start_time},       {"end_time", job.end_time},
           {"status", job.status}, {"reward_amount", job.reward_amount}, {"error", job.error}};
}

void to_json(Json& j, const GetPastJobsResult& r) {
  j = Json::object();
  j["status"] = r.status;
  j["body"] = r.body.empty() ? Json(nullptr) : Json(r.body);
}

void from_json(const Json& j, GetPendingRewardsArgs& a) {
  RequireObject(j);
  Read(j, "type", a.type);
}

void to_json(Json& j, const GetPendingRewardsResult& r) {
  j = Json{{"status", r.status}, {"body", Json{{"pending_rewards", r.body.pending_rewards}}}};
}

void from_json(const Json& j, GetPendingRewardsResult& r) {
  RequireObject(j);
  Read(j, "status", r.status);
  if (auto b = j.find("body"); b != j.end() && !b->is_null()) {
    RequireObject(*b);
    Read(*b, "pending_rewards", r.body.pending_rewards);
  }
}

void from_json(const Json& j, FedmlJob& row) {
  RequireObject(j);
  Read(j, "jobId", row.jobId);
  Read(j, "startedTime", row.startedTime);
  Read(j, "endedTime", row.endedTime);
  Read(j, "errorCode", row.errorCode);
  Read(j, "msg", row.msg);
}

void from_json(const Json& j, RewardAmountsResult& r) {
  RequireObject(j);
  Read(j, "status", r.status);
  if (auto b = j.find("body"); b != j.end() && !b->is_null()) {
    for (const auto& item : *b) {
      RequireObject(item);
      RewardAmount a;
      Read(item, "_id", a._id);
      Read(item, "reward_amount", a.reward_amount);
      r.body.push_back(std::move(a));
    }
  }
}

void from_json(const Json& j, GetLavitaPastJobsResult& r) {
  RequireObject(j);
  Read(j, "status", r.status);
  if (auto b = j.find("body"); b != j.end() && !b->is_null()) {
    for (const auto& item : *b) {
      RequireObject(item);
      LavitaJob job;
      Read(item, "submit_time", job.submit_time);
      Read(item, "hash", job.hash);
      Read(item, "status", job.status);
      Read(item, "reward_amount", job.reward_amount);
      Read(item, "score", job.score);
      Read(item, "reward_ts", job.reward_ts);
      Read(item, "error", job.error);
      Read(item, "process_time", job.process_time);
      r.body.push_back(std::move(job));
    }
  }
}

}  // namespace corvex::launcher::rpc
