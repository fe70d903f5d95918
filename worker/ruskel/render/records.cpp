#include "worker/ruskel/render/records.h"

#include <stdexcept>

namespace corvex::worker::ruskel::render {
namespace {

using nlohmann::json;

[[noreturn]] void TypeError(const char* key, const char* want) {
  throw std::invalid_argument(std::string("json: cannot unmarshal member \"") + key + "\" into " +
                              want);
}

const json* Member(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

void ReadText(const json& j, const char* key, std::string& out) {
  if (const json* v = Member(j, key)) {
    if (!v->is_string()) TypeError(key, "a string");
    out = v->get<std::string>();
  }
}

void ReadText(const json& j, const char* key, OptionalText& out) {
  out.reset();
  if (const json* v = Member(j, key)) {
    if (!v->is_string()) TypeError(key, "a string");
    out = v->get<std::string>();
  }
}

void ReadBool(const json& j, const char* key, bool& out) {
  if (const json* v = Member(j, key)) {
    if (!v->is_boolean()) TypeError(key, "a boolean");
    out = v->get<bool>();
  }
}

void ReadInt(const json& j, const char* key, int64_t& out) {
  if (const json* v = Member(j, key)) {
    if (v->is_number_unsigned()) {
      if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) TypeError(key, "an int64");
      out = static_cast<int64_t>(v->get<uint64_t>());
    } else if (v->is_number_integer()) {
      out = v->get<int64_t>();
    } else {
      TypeError(key, "an int64");
    }
  }
}

json Text(const OptionalText& t) { return t ? json(*t) : json(nullptr); }

void RequireObject(const json& j, const char* what) {
  if (!j.is_object())
    throw std::invalid_argument(std::string("json: cannot unmarshal into ") + what);
}

template <class T, class Convert>
Expected<std::optional<std::vector<T>>> DecodeList(const std::string& text, Convert convert) {
  try {
    json doc = json::parse(text);
    if (doc.is_null()) return std::optional<std::vector<T>>();
    if (!doc.is_array()) return Fail(std::string("json: cannot unmarshal a non-array into a list"));
    std::vector<T> out;
    for (const auto& e : doc) out.push_back(convert(e));
    return std::optional<std::vector<T>>(std::move(out));
  } catch (const std::exception& e) {
    return Fail(std::string(e.what()));
  }
}

}  // namespace

void to_json(json& j, const Job& job) {
  j = json{{"id", job.ID},
           {"assigned_to", Text(job.AssignedTo)},
           {"reward", job.Reward},
           {"is_finished", job.IsFinished},
           {"is_approved", job.IsApproved},
           {"status", job.Status},
           {"info", job.Info ? *job.Info : json(nullptr)},
           {"created_at", Text(job.CreatedAt)},
           {"assigned_at", Text(job.AssignedAt)},
           {"finished_at", Text(job.FinishedAt)},
           {"approved_at", Text(job.ApprovedAt)},
           {"started_at", Text(job.StartedAt)},
           {"error", Text(job.Error)},
           {"is_failed", job.IsFailed},
           {"failed_at", Text(job.FailedAt)},
           {"status_updated_at", Text(job.StatusUpdatedAt)},
           {"status_message", Text(job.StatusMessage)},
           {"type", job.Type},
           {"upload_url", Text(job.UploadUrl)}};
}

void from_json(const json& j, Job& job) {
  RequireObject(j, "a job");
  Job out;
  ReadInt(j, "id", out.ID);
  ReadText(j, "assigned_to", out.AssignedTo);
  if (auto it = j.find("reward"); it != j.end()) out.Reward = *it;
  ReadBool(j, "is_finished", out.IsFinished);
  ReadBool(j, "is_approved", out.IsApproved);
  ReadText(j, "status", out.Status);
  if (auto it = j.find("info"); it != j.end()) out.Info = *it;
  ReadText(j, "created_at", out.CreatedAt);
  ReadText(j, "assigned_at", out.AssignedAt);
  ReadText(j, "finished_at", out.FinishedAt);
  ReadText(j, "approved_at", out.ApprovedAt);
  ReadText(j, "started_at", out.StartedAt);
  ReadText(j, "error", out.Error);
  ReadBool(j, "is_failed", out.IsFailed);
  ReadText(j, "failed_at", out.FailedAt);
  ReadText(j, "status_updated_at", out.StatusUpdatedAt);
  ReadText(j, "status_message", out.StatusMessage);
  ReadText(j, "type", out.Type);
  ReadText(j, "upload_url", out.UploadUrl);
  job = std::move(out);
}

void to_json(json& j, const PendingBalance& b) {
  j = json{{"token_name", b.TokenName},
           {"chain_id", b.ChainID},
           {"amount", b.Amount},
           {"token_address", Text(b.TokenAddress)}};
}

void from_json(const json& j, PendingBalance& b) {
  RequireObject(j, "a pending balance");
  PendingBalance out;
  ReadText(j, "token_name", out.TokenName);
  ReadText(j, "chain_id", out.ChainID);
  ReadText(j, "amount", out.Amount);
  ReadText(j, "token_address", out.TokenAddress);
  b = std::move(out);
}

void from_json(const json& j, WorkerRecord& w) {
  RequireObject(j, "a worker");
  WorkerRecord out;
  ReadText(j, "address", out.Address);
  ReadText(j, "status", out.Status);
  ReadText(j, "block_status", out.BlockStatus);
  ReadBool(j, "is_enabled", out.IsEnabled);
  w = std::move(out);
}

Expected<std::optional<std::vector<PendingBalance>>> DecodeBalances(const std::string& text) {
  return DecodeList<PendingBalance>(text, [](const json& e) { return e.get<PendingBalance>(); });
}

Expected<std::optional<std::vector<Job>>> DecodeJobs(const std::string& text) {
  return DecodeList<Job>(text, [](const json& e) { return e.get<Job>(); });
}

Expected<std::optional<std::vector<std::shared_ptr<Job>>>> DecodeJobRefs(const std::string& text) {
  return DecodeList<std::shared_ptr<Job>>(text, [](const json& e) -> std::shared_ptr<Job> {
    if (e.is_null()) return nullptr;
    return std::make_shared<Job>(e.get<Job>());
  });
}

Expected<WorkerRecord> DecodeWorkerRecord(const std::string& text) {
  try {
    return json::parse(text).get<WorkerRecord>();
  } catch (const std::exception& e) {
    return Fail(std::string(e.what()));
  }
}

Expected<RenderArgs> DecodeRenderArgs(const std::optional<json>& info) {
  if (!info) return Fail(std::string("unexpected end of JSON input"));
  RenderArgs args;
  if (info->is_null()) return args;
  if (!info->is_object()) return Fail(std::string("json: cannot unmarshal a non-object into info"));
  auto text = [&](const char* key) -> std::string {
    auto it = info->find(key);
    return it != info->end() && it->is_string() ? it->get<std::string>() : "";
  };
  args.blend_file_url = text("blend_file_url");
  args.start_frame = text("args_start_frame");
  args.end_frame = text("args_end_frame");
  return args;
}

}  // namespace corvex::worker::ruskel::render
