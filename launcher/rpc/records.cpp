/*
 * Turns JSON into records and records into JSON text. Each decoder that takes members first
 * insists on an object, then copies members by name, leaving the record's defaults where one is
 * absent. The writers build ordered JSON and pass it through one dump helper. A decoder fails by
 * throwing, so its caller decides whether what was read so far still counts.
 */
#include "launcher/rpc/records.h"

#include "chain/rpc/jsonrpc2/error.h"

namespace corvex::launcher::rpc {

namespace {

using OrderedJson = nlohmann::ordered_json;

// ordered_json keeps members in insertion order, while plain nlohmann::json sorts them by name.
// The order of this list is therefore the order in the text.
OrderedJson Ordered(const Job& job) {
  return OrderedJson{
      {"id", job.id},         {"start_time", job.start_time},       {"end_time", job.end_time},
      {"status", job.status}, {"reward_amount", job.reward_amount}, {"error", job.error}};
}

std::string Text(const OrderedJson& j) { return corvex::rpc::jsonrpc2::Dump(j); }

// A member read when present and not null; a mistyped one throws (nlohmann's type error).
template <class T>
void Read(const Json& j, const char* name, T& out) {
  auto it = j.find(name);
  // The caller's value stays when nothing is read: {"page": null} leaves page at 0.
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

void RequireObject(const Json& j) {
  // Needed because find on a non-object just returns end(): without it, an array or a number would
  // decode as a record of defaults.
  if (!j.is_object()) throw Json::type_error::create(302, "not an object", &j);
}

}  // namespace

// Reads nothing and checks nothing, so any JSON value is accepted.
void from_json(const Json& j, GetVersionArgs&) {}
std::string ToJsonText(const GetVersionResult& r) {
  return Text({{"version", r.version}, {"git_hash", r.git_hash}, {"timestamp", r.timestamp}});
}
void from_json(const Json& j, GetStatusArgs&) {}
std::string ToJsonText(const GetStatusResult& r) { return Text({{"Status", r.Status}}); }

void from_json(const Json& j, GetPastJobsArgs& a) {
  RequireObject(j);
  Read(j, "type", a.type);
  Read(j, "page", a.page);
  Read(j, "num", a.num);
}

std::string ToJsonText(const Job& job) { return Text(Ordered(job)); }

std::string ToJsonText(const GetPastJobsResult& r) {
  OrderedJson body = nullptr;
  if (!r.body.empty()) {
    body = OrderedJson::array();
    for (const auto& job : r.body) body.push_back(Ordered(job));
  }
  return Text({{"status", r.status}, {"body", std::move(body)}});
}

void from_json(const Json& j, GetPendingRewardsArgs& a) {
  RequireObject(j);
  Read(j, "type", a.type);
}

std::string ToJsonText(const GetPendingRewardsResult& r) {
  return Text(
      {{"status", r.status}, {"body", OrderedJson{{"pending_rewards", r.body.pending_rewards}}}});
}

void from_json(const Json& j, GetPendingRewardsResult& r) {
  RequireObject(j);
  // Read before the body, so the status survives a body that fails to decode.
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
    // An object here would give its values as items; a number gives itself once and then fails
    // RequireObject.
    for (const auto& item : *b) {
      RequireObject(item);
      RewardAmount a;
      Read(item, "_id", a._id);
      Read(item, "reward_amount", a.reward_amount);
      // Appended only once the whole item is decoded: if the third item throws, r.body holds the
      // first two.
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
