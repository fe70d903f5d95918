/*
 * Turns the service's JSON replies into records and writes records back as JSON text. The list
 * decoders share DecodeList, which validates the text, parses it, and hands a converter each
 * element together with its raw text. The Read helpers report a wrong type by throwing, and the
 * public decoders turn such exceptions into a failed Expected. Raw text is carried alongside the
 * parsed value because reward and info must keep the exact form they arrived in.
 */
#include "worker/ruskel/render/records.h"

#include <stdexcept>

#include "chain/rpc/jsonrpc2/json_scan.h"
#include "chain/rpc/jsonrpc2/json_text.h"

namespace corvex::worker::ruskel::render {
namespace {

using nlohmann::json;
namespace jsonrpc2 = rpc::jsonrpc2;

// The exception ends the reading of the whole record; DecodeList and DecodeWorkerRecord catch it
// and return its text as the error.
[[noreturn]] void TypeError(const char* key, const char* want) {
  throw std::invalid_argument(std::string("json: cannot unmarshal member \"") + key + "\" into " +
                              want);
}

// Absent and null both give nullptr, so the readers treat them alike. The pointer refers into j
// and is valid while j lives.
const json* Member(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// Without a value, out keeps what it held, which is the field's default because the callers read
// into a fresh record.
void ReadText(const json& j, const char* key, std::string& out) {
  if (const json* v = Member(j, key)) {
    if (!v->is_string()) TypeError(key, "a string");
    out = v->get<std::string>();
  }
}

// Unlike the plain string overload, this one keeps null or absent (nullopt) apart from an empty
// string, which arrives as a present, empty text.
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
    // The unsigned case comes first because is_number_integer is true for unsigned values too.
    // 9223372036854775808, one past INT64_MAX, fails here instead of wrapping to a negative
    // number.
    if (v->is_number_unsigned()) {
      if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) TypeError(key, "an int64");
      out = static_cast<int64_t>(v->get<uint64_t>());
    } else if (v->is_number_integer()) {
      out = v->get<int64_t>();
    } else {
      // Floating-point values end up here, so 1.5 fails, and so does 1.0.
      TypeError(key, "an int64");
    }
  }
}

nlohmann::ordered_json Text(const OptionalText& t) {
  return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(nullptr);
}

// Needed before the members are read: find on a non-object returns end(), so without this check
// the list [1] would give a record of defaults instead of an error.
void RequireObject(const json& j, const char* what) {
  if (!j.is_object())
    throw std::invalid_argument(std::string("json: cannot unmarshal into ") + what);
}

// convert(element, its raw text) gives one entry.
template <class T, class Convert>
Expected<std::optional<std::vector<T>>> DecodeList(const std::string& text, Convert convert) {
  // Checked first: the raw texts of the entries are cut out of it, and a reply nested
  // past the bound never reaches the JSON reader.
  if (!jsonrpc2::IsValidJson(text)) return Fail(std::string("json: the reply is not valid JSON"));
  try {
    json doc = json::parse(text);
    // A null reply is a success holding nullopt, which callers can tell apart from an empty array
    // and from a failure.
    if (doc.is_null()) return std::optional<std::vector<T>>();
    if (!doc.is_array()) return Fail(std::string("json: cannot unmarshal a non-array into a list"));
    // The raw pieces and the parsed elements come from the same text in the same order, so raw[i]
    // is the source of doc[i].
    const auto raw = jsonrpc2::SplitArray(text);
    std::vector<T> out;
    out.reserve(doc.size());
    for (size_t i = 0; i < doc.size(); ++i) out.push_back(convert(doc[i], raw[i]));
    return std::optional<std::vector<T>>(std::move(out));
  } catch (const std::exception& e) {
    // One bad entry fails the whole list; the entries converted before it are dropped.
    return Fail(std::string(e.what()));
  }
}

// A job from its element of the list and that element's raw text.
Job ReadJob(const json& j, std::string_view raw) {
  RequireObject(j, "a job");
  Job out;
  ReadInt(j, "id", out.ID);
  ReadText(j, "assigned_to", out.AssignedTo);
  // Taken from the raw text because parsing would turn 1.50 into a double and lose the trailing
  // zero.
  if (auto reward = jsonrpc2::FindMember(raw, "reward")) out.Reward = std::string(*reward);
  ReadBool(j, "is_finished", out.IsFinished);
  ReadBool(j, "is_approved", out.IsApproved);
  ReadText(j, "status", out.Status);
  // An absent info leaves the optional empty, and DecodeRenderArgs later reports that as an error.
  if (auto info = jsonrpc2::FindMember(raw, "info")) out.Info = std::string(*info);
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
  return out;
}

}  // namespace

// Reward and Info go in through Raw because they already are JSON text; Add would encode them as
// strings. Reward defaults to the text null, so a job that came without one still gives valid
// JSON.
std::string ToJsonText(const Job& job) {
  return jsonrpc2::ObjectText()
      .Add("id", job.ID)
      .Add("assigned_to", Text(job.AssignedTo))
      .Raw("reward", job.Reward)
      .Add("is_finished", job.IsFinished)
      .Add("is_approved", job.IsApproved)
      .Add("status", job.Status)
      .Raw("info", job.Info ? std::string_view(*job.Info) : std::string_view("null"))
      .Add("created_at", Text(job.CreatedAt))
      .Add("assigned_at", Text(job.AssignedAt))
      .Add("finished_at", Text(job.FinishedAt))
      .Add("approved_at", Text(job.ApprovedAt))
      .Add("started_at", Text(job.StartedAt))
      .Add("error", Text(job.Error))
      .Add("is_failed", job.IsFailed)
      .Add("failed_at", Text(job.FailedAt))
      .Add("status_updated_at", Text(job.StatusUpdatedAt))
      .Add("status_message", Text(job.StatusMessage))
      .Add("type", job.Type)
      .Add("upload_url", Text(job.UploadUrl))
      .Take();
}

std::string ToJsonText(const PendingBalance& b) {
  return jsonrpc2::ObjectText()
      .Add("token_name", b.TokenName)
      .Add("chain_id", b.ChainID)
      .Add("amount", b.Amount)
      .Add("token_address", Text(b.TokenAddress))
      .Take();
}

// The JSON library finds this overload by argument type when get<PendingBalance>() is called.
// Filling a local first means that a throw halfway leaves b as it was.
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
  return DecodeList<PendingBalance>(
      text, [](const json& e, std::string_view) { return e.get<PendingBalance>(); });
}

Expected<std::optional<std::vector<Job>>> DecodeJobs(const std::string& text) {
  // A null entry fails here, since ReadJob insists on an object; DecodeJobRefs is the variant that
  // accepts one.
  return DecodeList<Job>(text, ReadJob);
}

Expected<std::optional<std::vector<std::shared_ptr<Job>>>> DecodeJobRefs(const std::string& text) {
  return DecodeList<std::shared_ptr<Job>>(
      text, [](const json& e, std::string_view raw) -> std::shared_ptr<Job> {
        // Tested before ReadJob, which would throw on null and so fail the whole list.
        if (e.is_null()) return nullptr;
        return std::make_shared<Job>(ReadJob(e, raw));
      });
}

Expected<WorkerRecord> DecodeWorkerRecord(const std::string& text) {
  try {
    // Both a syntax error from parse and a type error from from_json arrive as exceptions and end
    // as Fail.
    return json::parse(text).get<WorkerRecord>();
  } catch (const std::exception& e) {
    return Fail(std::string(e.what()));
  }
}

Expected<RenderArgs> DecodeRenderArgs(const std::optional<std::string>& info_text) {
  if (!info_text) return Fail(std::string("unexpected end of JSON input"));
  // Kept from a reply that was checked as a whole; a text from elsewhere is checked here.
  json info = json::parse(*info_text, nullptr, false);
  // With exceptions switched off, parse marks bad input as a discarded value, which has to be
  // tested before the value is used.
  if (info.is_discarded()) return Fail(std::string("json: info is not valid JSON"));
  RenderArgs args;
  if (info.is_null()) return args;
  if (!info.is_object()) return Fail(std::string("json: cannot unmarshal a non-object into info"));
  // Wrong types are tolerated here, unlike in the Read helpers: "args_start_frame": 3 gives empty
  // text, and BlenderArgs then leaves out "-s".
  auto text = [&](const char* key) -> std::string {
    auto it = info.find(key);
    return it != info.end() && it->is_string() ? it->get<std::string>() : "";
  };
  args.blend_file_url = text("blend_file_url");
  args.start_frame = text("args_start_frame");
  args.end_frame = text("args_end_frame");
  return args;
}

}  // namespace corvex::worker::ruskel::render
