/*
 * Turns the JSON replies of the video API service into plain records, and records back into JSON
 * or log text. The decoders parse through ParseObject, then fill members with the Take overload
 * picked by the member's C++ type, so that type decides which JSON type is accepted. A Take that
 * finds no fitting value leaves its target at the struct's default.
 */
#include "worker/kessik/client/records.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace corvex::worker::kessik::client {
namespace {

using nlohmann::json;

// With exceptions off, invalid text parses to a discarded value. That is no object either, so one
// test turns broken text, arrays and scalars into {}, on which the later lookups find nothing.
json ParseObject(std::string_view body) {
  json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return json::object();
  return j;
}

void Take(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it != j.end() && it->is_string()) out = it->get<std::string>();
}
void Take(const json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it != j.end() && it->is_boolean()) out = it->get<bool>();
}
void Take(const json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  // The string "720" and the float 720.0 both fail this test, so Resolution would stay 0 for them.
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
  } else if (it->is_number_unsigned() && it->get<uint64_t>() <= INT64_MAX) {
    out = static_cast<int64_t>(it->get<uint64_t>());
  }
}
void Take(const json& j, const char* key, float& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return;
  // A value beyond the 32-bit range does not fit the member, which stays as it is.
  double v = it->get<double>();
  // Tested before the cast, because converting an out-of-range double to float is undefined. 1e39
  // is above the float maximum of about 3.4e38 and is dropped.
  if (std::isfinite(v) && std::fabs(v) <= std::numeric_limits<float>::max())
    out = static_cast<float>(v);
}

JobInfo DecodeJobInfo(const json& j) {
  JobInfo r;
  if (!j.is_object()) return r;
  Take(j, "is_failed", r.IsFailed);
  Take(j, "failed_at", r.FailedAt);
  Take(j, "create_time", r.CreateTime);
  Take(j, "error", r.Error);
  Take(j, "type", r.Type);
  Take(j, "id", r.Id);
  Take(j, "reward_zoltwei", r.RewardZoltwei);
  Take(j, "finish_time", r.FinishTime);
  Take(j, "start_time", r.StartTime);
  return r;
}

}  // namespace

KvarnResponse DecodeKvarnResponse(std::string_view body) {
  json j = ParseObject(body);
  KvarnResponse r;
  Take(j, "status", r.Status);
  Take(j, "error", r.Error);
  Take(j, "token", r.Token);
  Take(j, "job_id", r.JobID);
  Take(j, "source_uri", r.SourceUri);
  Take(j, "resolution", r.Resolution);
  Take(j, "encrypt", r.Encrypt);
  Take(j, "block_status", r.Block_status);
  return r;
}

DRMKeyResponse DecodeDRMKeyResponse(std::string_view body) {
  json j = ParseObject(body);
  DRMKeyResponse r;
  auto it = j.find("drm_keys");
  if (it == j.end() || !it->is_array()) return r;
  for (const auto& k : *it) {
    // Built for each element, object or not, so positions match the array: [5, {"video_id":"a"}]
    // gives two keys, the first one empty.
    DRMKey key;
    if (k.is_object()) {
      Take(k, "video_id", key.VideoID);
      Take(k, "key", key.Key);
      Take(k, "iv", key.IV);
    }
    r.Drmkeys.push_back(std::move(key));
  }
  return r;
}

UIInfo DecodeUIInfo(std::string_view body) {
  json j = ParseObject(body);
  UIInfo r;
  Take(j, "status", r.Status);
  Take(j, "error", r.Error);
  Take(j, "pending_zolt", r.PendingZolt);
  auto it = j.find("recent_jobs");
  if (it != j.end() && it->is_array()) {
    // A row that is not an object becomes a default JobInfo, so the row count matches the reply.
    for (const auto& row : *it) r.RecentJobs.push_back(DecodeJobInfo(row));
  }
  return r;
}

nlohmann::ordered_json ToJson(const JobInfo& job) {
  using json = nlohmann::ordered_json;  // the members stand in this order
  // The keys repeat those in DecodeJobInfo; a member added to one must be added to the other, or
  // it is lost on the way to RPC callers.
  return json{{"is_failed", job.IsFailed},
              {"failed_at", job.FailedAt},
              {"create_time", job.CreateTime},
              {"error", job.Error},
              {"type", job.Type},
              {"id", job.Id},
              {"reward_zoltwei", job.RewardZoltwei},
              {"finish_time", job.FinishTime},
              {"start_time", job.StartTime}};
}

std::string Describe(const KvarnResponse& r) {
  return fmt::format(
      "{{Status:{} Error:{} JobID:{} SourceUri:{} Resolution:{} Encrypt:{} Block_status:{}}}",
      r.Status, r.Error, r.JobID, r.SourceUri, r.Resolution, r.Encrypt, r.Block_status);
}

std::string Describe(const UIInfo& r) {
  std::string jobs;
  for (const auto& j : r.RecentJobs) {
    // Each row's text starts with a brace, so jobs is empty just before the first row and no space
    // leads the list.
    if (!jobs.empty()) jobs += ' ';
    jobs +=
        fmt::format("{{IsFailed:{} Id:{} Type:{} Error:{}}}", j.IsFailed, j.Id, j.Type, j.Error);
  }
  return fmt::format("{{Status:{} Error:{} RecentJobs:[{}] PendingZolt:{}}}", r.Status, r.Error,
                     jobs, r.PendingZolt);
}

}  // namespace corvex::worker::kessik::client
