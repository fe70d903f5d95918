// The reply records of the video API service, and their lenient JSON decoding.
//
// Every member is optional in a reply. Decoding keeps each member whose JSON type fits and
// leaves the others empty; a body that is not a JSON object decodes to an empty record, so
// a reply never fails to decode (the calls judge only the "error" member, client.h).
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::worker::kessik::client {

// The reply of the registration and commit calls.
struct KvarnResponse {
  std::string Status;
  std::string Error;       // non-empty: the call failed
  std::string Token;       // registration challenge to be signed
  std::string JobID;       // non-empty: a job is assigned
  std::string SourceUri;   // URL of the source video
  int64_t Resolution = 0;  // output height: 360, 720, 1080 or 2160
  bool Encrypt = false;    // produce AES-128-encrypted HLS
  std::string Block_status;
};

struct DRMKey {
  std::string VideoID;
  std::string Key;  // the AES-128 key in hexadecimal
  std::string IV;   // the initialisation vector in hexadecimal
};

struct DRMKeyResponse {
  std::vector<DRMKey> Drmkeys;
};

// One row of recent jobs, passed through to RPC callers unchanged.
struct JobInfo {
  bool IsFailed = false;
  std::string FailedAt, CreateTime, Error, Type, Id, RewardZoltwei, FinishTime, StartTime;
};

struct UIInfo {
  std::string Status;
  std::string Error;  // non-empty: the call failed
  std::vector<JobInfo> RecentJobs;
  float PendingZolt = 0;
};

KvarnResponse DecodeKvarnResponse(std::string_view body);
DRMKeyResponse DecodeDRMKeyResponse(std::string_view body);
UIInfo DecodeUIInfo(std::string_view body);

// The JSON form of a row, with the service's keys in their order, for RPC results.
nlohmann::ordered_json ToJson(const JobInfo& job);

// The record for a log line, in "{Status:ok Error: ...}" form. The token is left out.
std::string Describe(const KvarnResponse& r);
std::string Describe(const UIInfo& r);

}  // namespace corvex::worker::kessik::client
