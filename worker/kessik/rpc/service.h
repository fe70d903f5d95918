// The "kessik" JSON-RPC service: version, status and earnings, the current job's state,
// registration and re-encoding on demand, and the switch that stops registration.
//
//   kessik.GetVersion        {"version","git_hash","timestamp"}
//   kessik.GetStatus         {"status","address","current_time","encoder_state","pending_zolt",
//                             "progress","recent_jobs"}; fails with the video API's error
//   kessik.GetKvarnStatus    {"status","encoder_state","pending_zolt","recent_jobs"}
//   kessik.GetLocalStatus    {"job_id","status","block_status","progress"} (no network call)
//   kessik.RegisterWithKvarn {"address","status"}: registers now and runs an assigned job on
//                            the request's thread before answering (also beside an error
//                            in the reply, which then fails the call)
//   kessik.EncodeJob         {"jobid","resolution"} -> {"address","status"}: registers, then
//                            encodes the job's downloaded source again
//   kessik.DisableWorker / EnableWorker / WorkerEnabled   {"status"}
//
// Thread safety: methods run on the RPC server's request threads, in parallel with each
// other, the registration loop and jobs; the handler and the encoder guard their fields.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chain/common/json_number.h"
#include "platform/error/error.h"
#include "platform/rpc/server.h"
#include "worker/kessik/client/client.h"
#include "worker/kessik/encoder/encoder.h"
#include "worker/kessik/handshake/handshake.h"

namespace corvex::worker::kessik::rpc {

struct NoArgs {};
void from_json(const nlohmann::json& j, NoArgs& a);

struct GetVersionResult {
  std::string Version, GitHash, Timestamp;
};
struct GetStatusResult {
  std::string Status, Address;
  common::JSONBig CurrentTime;
  std::string EncoderState;
  float PendingZolt = 0;
  float Progress = 0;
  std::vector<client::JobInfo> RecentJobs;
};
struct GetKvarnStatusResult {
  std::string Status, EncoderState;
  float PendingZolt = 0;
  std::vector<client::JobInfo> RecentJobs;
};
struct GetLocalStatusResult {
  std::string JobID, Status, BlockStatus, Progress;
};
struct RegisterWithKvarnResult {
  std::string Address, Status;
};
struct EncodeJobArgs {
  std::string JobID;
  int64_t Resolution = 0;
};
struct EncodeJobResult {
  std::string Address, Status;
};
struct StatusResult {  // DisableWorker, EnableWorker, WorkerEnabled
  std::string Status;
};

// The results' texts, members in the order of the fields above.
std::string ToJsonText(const GetVersionResult& r);
std::string ToJsonText(const GetStatusResult& r);
std::string ToJsonText(const GetKvarnStatusResult& r);
std::string ToJsonText(const GetLocalStatusResult& r);
std::string ToJsonText(const RegisterWithKvarnResult& r);
void from_json(const nlohmann::json& j, EncodeJobArgs& a);
std::string ToJsonText(const EncodeJobResult& r);
std::string ToJsonText(const StatusResult& r);

class KessikRPCService {
 public:
  // All three must remain live while the service is registered.
  KessikRPCService(handshake::HandshakeHandler* handler, encoder::Encoder* encoder,
                   const client::KvarnClient* client);
  KessikRPCService(const KessikRPCService&) = delete;
  KessikRPCService& operator=(const KessikRPCService&) = delete;

  // Registers the methods under "kessik".
  Status Register(netrpc::Server* server);

  Status GetVersion(GetVersionResult* r) const;
  Status GetStatus(GetStatusResult* r) const;
  Status GetKvarnStatus(GetKvarnStatusResult* r) const;
  Status GetLocalStatus(GetLocalStatusResult* r) const;
  Status RegisterWithKvarn(RegisterWithKvarnResult* r) const;
  Status EncodeJob(const EncodeJobArgs& args, EncodeJobResult* r) const;
  Status DisableWorker(StatusResult* r) const;
  Status EnableWorker(StatusResult* r) const;
  Status WorkerEnabled(StatusResult* r) const;

 private:
  // The on-demand registration shared by RegisterWithKvarn and EncodeJob: the reply's job,
  // if any, runs here (after `before`, when given) and the call's error is returned.
  Error RegisterNow(std::string* status, const std::function<void()>& before = {}) const;

  handshake::HandshakeHandler* const handler_;
  encoder::Encoder* const encoder_;
  const client::KvarnClient* const client_;
};

}  // namespace corvex::worker::kessik::rpc
