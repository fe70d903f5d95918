// Worker: Ruskel's job engine, one per process.
//
// It registers the node's address with the render-job service, keeps the user's enable
// flag in the state file, runs the renderer's installer script at every start and then
// polls the service (at once, then every poll interval counted from the end of the last
// poll and of any job it ran), rendering one job at a time on the polling thread:
// download the scene, render the frames, zip the output folder, upload the archive, with
// each step reported to the service. After a failed job the status stays "error" and no
// further job runs until the program restarts. The pending balances and past jobs are
// kept for the status call.
//
// Every request goes to common::WorkerAPIUrl() plus its path; the worker's address is
// sent unescaped. The installer's failure is handed to the process's crash reporter.
//
// Thread contract: Start runs on one thread (the poll loop) until its context ends; the
// status call (Snapshot, FetchRemoteState, ShouldFetchRemoteState), Enable and Disable
// may be called from any thread at once. One lock guards the status, the flag, the lists
// and the job records; a second guards the last fetch time. The configuration must
// outlive the worker.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/config/reader.h"
#include "platform/error/error.h"
#include "platform/sync/context.h"
#include "worker/ruskel/common/transfer.h"
#include "worker/ruskel/render/records.h"

namespace corvex::worker::ruskel::render {

inline constexpr const char* kStatusAvailable = "available";
inline constexpr const char* kStatusBusy = "busy";
inline constexpr const char* kStatusError = "error";
// What the registration names as the worker's platform.
inline constexpr const char* kPlatform = "darwin";

struct WorkerOptions {
  config::Reader* cfg = &config::Global();  // data.path and blender.path, read where used
  std::chrono::milliseconds poll_interval{15000};
  common::RetryOptions retry{};  // of the scene download and the archive upload
};

// What the status call shows, copied under the worker's lock. A list that was never
// fetched is empty; one that a failed fetch emptied (or that the service sent as null)
// is nullopt, as are the job types of a worker without the renderer.
struct WorkerSnapshot {
  std::string Address;
  std::string Status;
  bool Enabled = false;
  std::optional<std::vector<PendingBalance>> PendingBalances;
  std::optional<std::vector<std::shared_ptr<Job>>> CurrentJobs;  // copies; entries may be null
  std::optional<std::vector<Job>> PastJobs;
  std::optional<std::vector<std::string>> SupportedJobTypes;
};

class Worker {
 public:
  // NewWorker: reads the state file (printing "Error reading state from file: <error>"
  // when it cannot be read or decoded) and looks for the renderer.
  explicit Worker(std::string address, WorkerOptions options = {});
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Registration, remote state, installer, then the poll loop until ctx ends.
  void Start(const sync::Context& ctx);
  void Stop() { stopped_ = true; }
  bool stopped() const { return stopped_; }

  Status Enable() { return SetEnabled(true); }
  Status Disable() { return SetEnabled(false); }
  Status RegisterWorker();

  void FetchRemoteState();
  bool ShouldFetchRemoteState();

  WorkerSnapshot Snapshot() const;
  const std::string& Address() const { return address_; }
  std::string CurrentStatus() const;
  bool Enabled() const;
  const std::string& BlockStatus() const { return block_status_; }

  // The state file's flag: a missing file gives true; one that cannot be read gives
  // false with the error; one that does not decode gives true with the error.
  std::pair<bool, Error> ReadStateFromFile() const;
  Status SaveStateToFile(bool enabled) const;

 private:
  Status SetEnabled(bool enabled);
  Status InstallBlender();
  void StartLoop(const sync::Context& ctx);
  void Poll(const sync::Context& ctx);
  void RunBlenderJob(const std::shared_ptr<Job>& job, const sync::Context& ctx);
  void FailJob(const std::shared_ptr<Job>& job, const std::string& message, const Error& err);
  // PUT the job's status (and message and error when given) to the service; the job
  // record changes under the lock.
  Status UpdateStatus(Job& job, const std::string& status,
                      const std::optional<std::string>& message = std::nullopt,
                      const std::optional<std::string>& error = std::nullopt);
  std::optional<std::vector<std::string>> ComputeSupportedJobTypes() const;
  std::string DataPath() const;
  std::string BlenderPath() const;

  Expected<std::optional<std::vector<PendingBalance>>> FetchPendingBalances();
  Expected<std::optional<std::vector<Job>>> FetchPastJobs();
  Expected<std::optional<std::vector<std::shared_ptr<Job>>>> FetchCurrentJobs();

  const std::string address_;
  const std::string block_status_ = "legitimate";
  const WorkerOptions options_;
  std::atomic<bool> stopped_{false};

  mutable std::mutex mu_;  // guards the fields below and every Job in current_jobs_
  std::string status_ = kStatusAvailable;
  bool enabled_ = true;
  std::optional<std::vector<std::shared_ptr<Job>>> current_jobs_{std::in_place};
  std::optional<std::vector<Job>> past_jobs_{std::in_place};
  std::optional<std::vector<PendingBalance>> pending_balances_{std::in_place};
  std::optional<std::vector<std::string>> supported_job_types_;

  std::mutex toggle_mu_;  // one Enable or Disable at a time

  std::mutex fetch_mu_;  // guards last_fetch_
  std::optional<std::chrono::steady_clock::time_point> last_fetch_;
};

}  // namespace corvex::worker::ruskel::render
