// The render-job service's records as the worker reads them and the status call writes
// them back: Job, PendingBalance, the registration reply, and the state file's State.
//
// Reading follows the service's JSON loosely where it may: members the record does not
// know are ignored, a JSON null leaves a member at its empty value, and a member of the
// wrong type fails the whole record. "reward" and "info" are kept as the JSON texts they
// arrived as and written back byte for byte: a reward is an amount in the token's
// smallest unit, often past what a double holds exactly, and its form ("1.50", "-0") is
// the service's. An absent "info" is told apart from a null one, since a job without it
// cannot run.
//
// The status call writes a Job and a PendingBalance with their members in the order of
// the fields below (ToJsonText).
//
// Thread safety: plain value types.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"

namespace corvex::worker::ruskel::render {

using OptionalText = std::optional<std::string>;

struct Job {
  int64_t ID = 0;
  OptionalText AssignedTo;
  std::string Reward = "null";  // its JSON text as received; null when absent
  bool IsFinished = false;
  bool IsApproved = false;
  std::string Status;
  std::optional<std::string> Info;  // its JSON text as received; absent: written back as null
  OptionalText CreatedAt;
  OptionalText AssignedAt;
  OptionalText FinishedAt;
  OptionalText ApprovedAt;
  OptionalText StartedAt;
  OptionalText Error;
  bool IsFailed = false;
  OptionalText FailedAt;
  OptionalText StatusUpdatedAt;
  OptionalText StatusMessage;
  std::string Type;
  OptionalText UploadUrl;
};

struct PendingBalance {
  std::string TokenName;
  std::string ChainID;
  std::string Amount;
  OptionalText TokenAddress;
};

// The part of the registration reply the worker uses.
struct WorkerRecord {
  std::string Address;
  std::string Status;
  std::string BlockStatus;
  bool IsEnabled = false;
};

std::string ToJsonText(const Job& job);
std::string ToJsonText(const PendingBalance& b);
void from_json(const nlohmann::json& j, PendingBalance& b);
void from_json(const nlohmann::json& j, WorkerRecord& w);

// A list as the service sends it: a JSON array of records, or null (no list at all). An
// entry of the job list may be null.
Expected<std::optional<std::vector<PendingBalance>>> DecodeBalances(const std::string& text);
Expected<std::optional<std::vector<Job>>> DecodeJobs(const std::string& text);
Expected<std::optional<std::vector<std::shared_ptr<Job>>>> DecodeJobRefs(const std::string& text);
Expected<WorkerRecord> DecodeWorkerRecord(const std::string& text);

// The members of a render job's "info" that the job reads; a member of another JSON type
// counts as absent, and an absent one as empty text.
struct RenderArgs {
  std::string blend_file_url;
  std::string start_frame;
  std::string end_frame;
};
// Fails when "info" is absent or is neither an object nor null (null gives empty args).
Expected<RenderArgs> DecodeRenderArgs(const std::optional<std::string>& info);

}  // namespace corvex::worker::ruskel::render
