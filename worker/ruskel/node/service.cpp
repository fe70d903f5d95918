/*
 * Answers the "ruskel" JSON-RPC calls from the worker's state. Methods() binds the call names to
 * the member functions; from_json reads the arguments, the member function fills a result struct,
 * and ToJsonText writes it out. Objects are put together as text, member by member, which fixes
 * their order and lets job values pass through with the digits they came with. The service keeps
 * no state beyond its pointers to the handler and the worker.
 */
#include "worker/ruskel/node/service.h"

#include <chrono>

#include "chain/rpc/jsonrpc2/json_text.h"
#include "chain/rpc/service/version.h"

namespace corvex::worker::ruskel::node {
namespace {

using nlohmann::json;
using rpc::jsonrpc2::ObjectText;

std::string ListText(const render::Job& j) { return render::ToJsonText(j); }
std::string ListText(const render::PendingBalance& b) { return render::ToJsonText(b); }
// An empty pointer is written as null instead of being skipped, so the list keeps its length.
std::string ListText(const std::shared_ptr<render::Job>& j) {
  return j ? render::ToJsonText(*j) : "null";
}

// A list as the worker holds it: null when it has none.
template <class T>
std::string OptionalList(const std::optional<std::vector<T>>& list) {
  // No list and an empty list stay distinct for the caller: nullopt gives null, an empty vector
  // gives [].
  if (!list) return "null";
  std::vector<std::string> texts;
  texts.reserve(list->size());
  for (const auto& e : *list) texts.push_back(ListText(e));
  return rpc::jsonrpc2::ArrayText(texts);
}

}  // namespace

std::string Handler::GetAddress() const { return private_key_.PublicKey().Address().Hex(); }

// Calls without arguments read nothing, so these three accept any JSON value.
void from_json(const json&, GetVersionArgs&) {}
void from_json(const json&, EnableWorkerArgs&) {}
void from_json(const json&, DisableWorkerArgs&) {}
void from_json(const json& j, GetStatusArgs& a) {
  if (!j.is_object()) throw std::invalid_argument("json: cannot unmarshal into GetStatusArgs");
  auto it = j.find("force_fetch");
  // A missing or null flag keeps the default: {} and {"force_fetch": null} both mean false, while
  // 1 or "yes" throws below.
  if (it == j.end() || it->is_null()) return;
  if (!it->is_boolean())
    throw std::invalid_argument("json: cannot unmarshal \"force_fetch\" into a boolean");
  a.ForceFetch = it->get<bool>();
}

std::string ToJsonText(const GetVersionResult& r) {
  return ObjectText()
      .Add("version", r.Version)
      .Add("git_hash", r.GitHash)
      .Add("timestamp", r.Timestamp)
      .Take();
}

std::string ToJsonText(const GetStatusResult& r) {
  // Raw inserts the lists as they are because they are JSON already; Add would write them as
  // quoted strings.
  return ObjectText()
      .Add("address", r.Address)
      .Add("is_enabled", r.IsEnabled)
      .Add("status", r.Status)
      .Add("current_time", std::to_string(r.CurrentTime))
      .Raw("pending_balances", OptionalList(r.PendingBalances))
      .Raw("current_jobs", OptionalList(r.CurrentJobs))
      .Raw("past_jobs", OptionalList(r.PastJobs))
      .Add("supported_job_types", r.SupportedJobTypes ? nlohmann::ordered_json(*r.SupportedJobTypes)
                                                      : nlohmann::ordered_json(nullptr))
      .Take();
}

std::string ToJsonText(const EnableWorkerResult& r) {
  return ObjectText().Add("success", r.Success).Add("is_enabled", r.IsEnabled).Take();
}

// The lambdas capture `this`, so the service must outlive the returned table and any server it is
// registered with.
netrpc::Service NimbarWorkerRPCService::Methods() {
  netrpc::Service s;
  s.Method<GetVersionArgs, GetVersionResult>(
      "GetVersion",
      [this](const GetVersionArgs& a, GetVersionResult* r) { return GetVersion(a, r); });
  s.Method<GetStatusArgs, GetStatusResult>(
      "GetStatus", [this](const GetStatusArgs& a, GetStatusResult* r) { return GetStatus(a, r); });
  s.Method<EnableWorkerArgs, EnableWorkerResult>(
      "EnableWorker",
      [this](const EnableWorkerArgs& a, EnableWorkerResult* r) { return EnableWorker(a, r); });
  s.Method<DisableWorkerArgs, DisableWorkerResult>(
      "DisableWorker",
      [this](const DisableWorkerArgs& a, DisableWorkerResult* r) { return DisableWorker(a, r); });
  return s;
}

Status NimbarWorkerRPCService::GetVersion(const GetVersionArgs&, GetVersionResult* r) {
  r->Version = rpc::service::kVersion;
  r->GitHash = rpc::service::BuildGitHash();
  r->Timestamp = rpc::service::BuildTimestamp();
  return {};
}

Status NimbarWorkerRPCService::GetStatus(const GetStatusArgs& a, GetStatusResult* r) {
  // The fetch comes before the snapshot so that this answer carries its results. It has no effect
  // on the returned status: a part that could not be fetched shows up as null.
  if (a.ForceFetch || worker_->ShouldFetchRemoteState()) worker_->FetchRemoteState();
  // One snapshot supplies the flag and all the lists; it is a local value, so its lists can be
  // moved into the result.
  render::WorkerSnapshot s = worker_->Snapshot();
  r->Address = handler_->GetAddress();
  r->CurrentTime = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  r->Status = "ok";
  r->IsEnabled = s.Enabled;
  r->PendingBalances = std::move(s.PendingBalances);
  r->CurrentJobs = std::move(s.CurrentJobs);
  r->PastJobs = std::move(s.PastJobs);
  r->SupportedJobTypes = std::move(s.SupportedJobTypes);
  return {};
}

Status NimbarWorkerRPCService::EnableWorker(const EnableWorkerArgs&, EnableWorkerResult* r) {
  // On failure `r` is left untouched; success is written only after the worker has accepted the
  // change.
  if (auto st = worker_->Enable(); !st) return st;
  *r = {true, true};
  return {};
}

Status NimbarWorkerRPCService::DisableWorker(const DisableWorkerArgs&, DisableWorkerResult* r) {
  if (auto st = worker_->Disable(); !st) return st;
  *r = {true, false};
  return {};
}

}  // namespace corvex::worker::ruskel::node
