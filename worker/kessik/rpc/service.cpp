/*
 * Answers the worker's JSON-RPC calls: Register binds each method name to a lambda that forwards
 * to a member function, which fills a result struct, and the ToJsonText overloads give the
 * results' texts. The status calls join the handler's local state with a request to the video API,
 * while GetLocalStatus reads the encoder alone. RegisterWithKvarn and EncodeJob share RegisterNow,
 * which runs an assigned job on the calling thread, so their answer waits for it to end. The
 * service owns none of the three objects it points to.
 */
#include "worker/kessik/rpc/service.h"

#include <charconv>
#include <chrono>
#include <cstdlib>

#include "chain/rpc/jsonrpc2/error.h"
#include "chain/rpc/service/version.h"
#include "worker/kessik/client/bodies.h"

namespace corvex::worker::kessik::rpc {
namespace {

using OrderedJson = nlohmann::ordered_json;

// A 32-bit float as its shortest decimal form, so that 0.1f reads 0.1 and not the double
// next to it.
OrderedJson Float32(float f) {
  // 32 bytes are enough for any float: the longest shortest form has 15 characters (sign, nine
  // digits, point, four for the exponent), so the error code in res is not looked at.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  // to_chars writes no terminating zero, hence the string. Widening 0.1f directly would print as
  // 0.10000000149011612; the double parsed from "0.1" prints as 0.1.
  return std::strtod(std::string(buf, res.ptr).c_str(), nullptr);
}

OrderedJson Jobs(const std::vector<client::JobInfo>& jobs) {
  // Made an array explicitly, because a default-constructed value is null: no jobs gives [] and
  // not null.
  auto out = OrderedJson::array();
  for (const auto& j : jobs) out.push_back(client::ToJson(j));
  return out;
}

// Taking an OrderedJson keeps the members in the order they are written in the brace lists below;
// a plain nlohmann::json would sort them by name.
std::string Text(const OrderedJson& j) { return corvex::rpc::jsonrpc2::Dump(j); }

}  // namespace

// Params of any shape are accepted and ignored.
void from_json(const nlohmann::json&, NoArgs&) {}

std::string ToJsonText(const GetVersionResult& r) {
  return Text({{"version", r.Version}, {"git_hash", r.GitHash}, {"timestamp", r.Timestamp}});
}
// current_time is a JSON string, as JSONBig converts itself, while pending_zolt and progress are
// numbers.
std::string ToJsonText(const GetStatusResult& r) {
  return Text({{"status", r.Status},
               {"address", r.Address},
               {"current_time", nlohmann::json(r.CurrentTime)},
               {"encoder_state", r.EncoderState},
               {"pending_zolt", Float32(r.PendingZolt)},
               {"progress", Float32(r.Progress)},
               {"recent_jobs", Jobs(r.RecentJobs)}});
}
std::string ToJsonText(const GetKvarnStatusResult& r) {
  return Text({{"status", r.Status},
               {"encoder_state", r.EncoderState},
               {"pending_zolt", Float32(r.PendingZolt)},
               {"recent_jobs", Jobs(r.RecentJobs)}});
}
std::string ToJsonText(const GetLocalStatusResult& r) {
  return Text({{"job_id", r.JobID},
               {"status", r.Status},
               {"block_status", r.BlockStatus},
               {"progress", r.Progress}});
}
std::string ToJsonText(const RegisterWithKvarnResult& r) {
  return Text({{"address", r.Address}, {"status", r.Status}});
}
// A member that is missing or of another type leaves its field as it was. With fresh args,
// {"jobid":"a","resolution":"720"} gives JobID "a" and Resolution 0, since text is not converted.
void from_json(const nlohmann::json& j, EncodeJobArgs& a) {
  if (!j.is_object()) return;
  if (auto it = j.find("jobid"); it != j.end() && it->is_string()) a.JobID = it->get<std::string>();
  if (auto it = j.find("resolution"); it != j.end() && it->is_number_integer())
    a.Resolution = it->get<int64_t>();
}
std::string ToJsonText(const EncodeJobResult& r) {
  return Text({{"address", r.Address}, {"status", r.Status}});
}
std::string ToJsonText(const StatusResult& r) { return Text({{"status", r.Status}}); }

KessikRPCService::KessikRPCService(handshake::HandshakeHandler* handler, encoder::Encoder* encoder,
                                   const client::KvarnClient* client)
    : handler_(handler), encoder_(encoder), client_(client) {}

// Each lambda keeps `this`, so the service itself also has to live for as long as the server may
// call them.
Status KessikRPCService::Register(netrpc::Server* server) {
  netrpc::Service svc;
  svc.Method<NoArgs, GetVersionResult>(
      "GetVersion", [this](const NoArgs&, GetVersionResult* r) { return GetVersion(r); });
  svc.Method<NoArgs, GetStatusResult>(
      "GetStatus", [this](const NoArgs&, GetStatusResult* r) { return GetStatus(r); });
  svc.Method<NoArgs, GetKvarnStatusResult>(
      "GetKvarnStatus",
      [this](const NoArgs&, GetKvarnStatusResult* r) { return GetKvarnStatus(r); });
  svc.Method<NoArgs, GetLocalStatusResult>(
      "GetLocalStatus",
      [this](const NoArgs&, GetLocalStatusResult* r) { return GetLocalStatus(r); });
  svc.Method<NoArgs, RegisterWithKvarnResult>(
      "RegisterWithKvarn",
      [this](const NoArgs&, RegisterWithKvarnResult* r) { return RegisterWithKvarn(r); });
  svc.Method<EncodeJobArgs, EncodeJobResult>(
      "EncodeJob", [this](const EncodeJobArgs& a, EncodeJobResult* r) { return EncodeJob(a, r); });
  svc.Method<NoArgs, StatusResult>(
      "DisableWorker", [this](const NoArgs&, StatusResult* r) { return DisableWorker(r); });
  svc.Method<NoArgs, StatusResult>(
      "EnableWorker", [this](const NoArgs&, StatusResult* r) { return EnableWorker(r); });
  svc.Method<NoArgs, StatusResult>(
      "WorkerEnabled", [this](const NoArgs&, StatusResult* r) { return WorkerEnabled(r); });
  return server->Register("kessik", std::move(svc));
}

Status KessikRPCService::GetVersion(GetVersionResult* r) const {
  *r = {"0.0.1", corvex::rpc::service::BuildGitHash(), corvex::rpc::service::BuildTimestamp()};
  return {};
}

Status KessikRPCService::GetStatus(GetStatusResult* r) const {
  r->Address = handler_->GetAddress();
  // Whole seconds since the Unix epoch; duration_cast drops the fraction.
  r->CurrentTime.value = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
  r->EncoderState = handler_->WorkerStatus();
  // A network call on the request's thread. When it fails, the fields set above stay filled but
  // the caller gets only the error.
  auto info = client_->GetUIInfo(r->Address);
  if (info.err) return Fail(info.err);
  // A fixed text: the status in the API's own reply is not passed on.
  r->Status = "ok";
  r->PendingZolt = info.pending_zolt;
  r->RecentJobs = std::move(info.recent_jobs);
  r->Progress = 0;
  return {};
}

Status KessikRPCService::GetKvarnStatus(GetKvarnStatusResult* r) const {
  r->EncoderState = handler_->WorkerStatus();
  auto info = client_->GetUIInfo(handler_->GetAddress());
  if (info.err) return Fail(info.err);
  r->Status = "ok";
  r->PendingZolt = info.pending_zolt;
  r->RecentJobs = std::move(info.recent_jobs);
  return {};
}

// The four values are read one after another and are not one snapshot, so a job that moves on in
// between can show in some of them only.
Status KessikRPCService::GetLocalStatus(GetLocalStatusResult* r) const {
  r->JobID = encoder_->JobID();
  r->Status = encoder_->JobStatus();
  r->BlockStatus = encoder_->BlockStatus();
  r->Progress = client::FormatFixed2(encoder_->Progress());
  return {};
}

Error KessikRPCService::RegisterNow(std::string* status,
                                    const std::function<void()>& before) const {
  auto reg = handler_->RegisterWithCorvexVideoAPI(handler_->WorkerStatus(), "", 0);
  *status = reg.err ? reg.err.message() : "ok";
  // Runs even when the registration failed, so EncodeJob encodes again in either case, and before
  // any job assigned in the reply.
  if (before) before();
  // The job runs here with a result of its own that no one waits for; its outcome is not
  // part of the answer, and the worker's status stays as it is. A job assigned in a reply
  // that also carries an error runs too, and the call then fails with that error.
  if (!reg.reply.JobID.empty()) encoder_->EncodeVideoJob(reg.reply, nullptr);
  return reg.err;
}

Status KessikRPCService::RegisterWithKvarn(RegisterWithKvarnResult* r) const {
  r->Address = handler_->GetAddress();
  if (Error e = RegisterNow(&r->Status)) return Fail(e);
  return {};
}

Status KessikRPCService::EncodeJob(const EncodeJobArgs& args, EncodeJobResult* r) const {
  r->Address = handler_->GetAddress();
  // The lambda captures by reference, which holds because RegisterNow calls it before returning
  // and does not keep it.
  Error e = RegisterNow(&r->Status, [&] {
    // Its outcome is not reported.
    (void)encoder_->TranscodeCertainJob(args.JobID, args.Resolution);
  });
  if (e) return Fail(e);
  return {};
}

// Sets a flag in the handler and nothing else: a job that is already running is not stopped here.
Status KessikRPCService::DisableWorker(StatusResult* r) const {
  handler_->SetDisabled(true);
  r->Status = "OK";
  return {};
}

Status KessikRPCService::EnableWorker(StatusResult* r) const {
  handler_->SetDisabled(false);
  r->Status = "OK";
  return {};
}

Status KessikRPCService::WorkerEnabled(StatusResult* r) const {
  r->Status = handler_->Disabled() ? "DISABLED" : "ENABLED";
  return {};
}

}  // namespace corvex::worker::kessik::rpc
