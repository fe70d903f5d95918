#include "worker/ruskel/node/service.h"

#include <chrono>

#include "chain/rpc/service/version.h"

namespace corvex::worker::ruskel::node {
namespace {

using nlohmann::json;

template <class T>
json OptionalList(const std::optional<std::vector<T>>& list) {
  return list ? json(*list) : json(nullptr);
}

json JobRefs(const std::optional<std::vector<std::shared_ptr<render::Job>>>& list) {
  if (!list) return nullptr;
  json out = json::array();
  for (const auto& j : *list) out.push_back(j ? json(*j) : json(nullptr));
  return out;
}

}  // namespace

std::string Handler::GetAddress() const { return private_key_.PublicKey().Address().Hex(); }

void from_json(const json&, GetVersionArgs&) {}
void from_json(const json&, EnableWorkerArgs&) {}
void from_json(const json&, DisableWorkerArgs&) {}
void from_json(const json& j, GetStatusArgs& a) {
  if (!j.is_object()) throw std::invalid_argument("json: cannot unmarshal into GetStatusArgs");
  auto it = j.find("force_fetch");
  if (it == j.end() || it->is_null()) return;
  if (!it->is_boolean())
    throw std::invalid_argument("json: cannot unmarshal \"force_fetch\" into a boolean");
  a.ForceFetch = it->get<bool>();
}

void to_json(json& j, const GetVersionResult& r) {
  j = {{"version", r.Version}, {"git_hash", r.GitHash}, {"timestamp", r.Timestamp}};
}

void to_json(json& j, const GetStatusResult& r) {
  j = {{"address", r.Address},
       {"is_enabled", r.IsEnabled},
       {"status", r.Status},
       {"current_time", std::to_string(r.CurrentTime)},
       {"pending_balances", OptionalList(r.PendingBalances)},
       {"current_jobs", JobRefs(r.CurrentJobs)},
       {"past_jobs", OptionalList(r.PastJobs)},
       {"supported_job_types", OptionalList(r.SupportedJobTypes)}};
}

void to_json(json& j, const EnableWorkerResult& r) {
  j = {{"success", r.Success}, {"is_enabled", r.IsEnabled}};
}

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
  if (a.ForceFetch || worker_->ShouldFetchRemoteState()) worker_->FetchRemoteState();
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
