/*
 * Runs the render worker: it registers with the service, installs the renderer, then polls for
 * jobs and carries them out one at a time on the thread that called Start. A poll refreshes the
 * current jobs, and the first one goes through download, render, zip and upload, with a status
 * call before each of these steps. mu_ guards the state shared with Snapshot and SetEnabled, and
 * it is released before network calls, file access and child processes. Whether a new job may
 * begin depends on status_, which RunBlenderJob and FailJob change.
 */
#include "worker/ruskel/render/worker.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "chain/log/logger.h"
#include "platform/sentry/client.h"
#include "worker/ruskel/common/api_url.h"
#include "worker/ruskel/common/exec.h"
#include "worker/ruskel/common/http_helpers.h"
#include "worker/ruskel/common/zip_directory.h"
#include "worker/ruskel/render/layout.h"

namespace corvex::worker::ruskel::render {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The entry is not deleted, so it stays usable while other statics are destroyed at exit.
const log::Entry& Log() {
  static const log::Entry* entry = new log::Entry(log::GetLoggerForModule("ruskel_worker"));
  return *entry;
}

// The poll loop's lines go through the standard logger, without a prefix.
const log::Entry& LoopLog() {
  static const log::Entry* entry = new log::Entry(log::Standard());
  return *entry;
}

// Flushed at once because stdout is buffered in blocks when it goes to a pipe or file, and the
// line would otherwise appear late.
void PrintLine(const std::string& line) {
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

}  // namespace

// An unreadable state file does not stop construction: the error is printed and the flag that came
// with it is used.
Worker::Worker(std::string address, WorkerOptions options)
    : address_(std::move(address)), options_(std::move(options)) {
  auto [enabled, err] = ReadStateFromFile();
  if (err) PrintLine("Error reading state from file: " + err.message());
  enabled_ = enabled;
  supported_job_types_ = ComputeSupportedJobTypes();
}

std::string Worker::DataPath() const { return options_.cfg->GetString("data.path"); }
std::string Worker::BlenderPath() const { return options_.cfg->GetString("blender.path"); }

// Without the renderer the result is nullopt rather than an empty list, and FetchCurrentJobs then
// sends no types parameter.
std::optional<std::vector<std::string>> Worker::ComputeSupportedJobTypes() const {
  if (IsBlenderInstalled(BlenderPath())) return std::vector<std::string>{kRenderBlender};
  return std::nullopt;
}

// The flag returned depends on what went wrong. A missing file means enabled with no error, a
// failed open or read means disabled with an error, and content that cannot be used means enabled
// with an error.
std::pair<bool, Error> Worker::ReadStateFromFile() const {
  const std::string path = StateFilePath(DataPath());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {true, Error()};
    return {false, Error("open " + path + ": " + std::strerror(errno))};
  }
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return {false, Error("read " + path + ": " + std::strerror(err))};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  try {
    json doc = json::parse(text);
    if (!doc.is_object()) return {true, Error("json: cannot unmarshal the state file")};
    auto it = doc.find("enabled");
    // An object without the flag, such as {}, means disabled and is not an error, in contrast to a
    // missing file.
    if (it == doc.end() || it->is_null()) return {false, Error()};
    if (!it->is_boolean())
      return {true, Error("json: cannot unmarshal \"enabled\" into a boolean")};
    return {it->get<bool>(), Error()};
  } catch (const std::exception& e) {
    return {true, Error(e.what())};
  }
}

Status Worker::SaveStateToFile(bool enabled) const {
  const std::string path = StateFilePath(DataPath());
  const std::string body = json{{"enabled", enabled}}.dump();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  std::string_view rest = body;
  // write may accept fewer bytes than asked. Of the 16 bytes in {"enabled":true}, a first call
  // that takes 5 leaves 11 for the next round.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail("write " + path + ": " + std::strerror(err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only on close, so its result counts as part of the
  // save.
  if (::close(fd) != 0) return Fail("close " + path + ": " + std::strerror(errno));
  return {};
}

std::string Worker::CurrentStatus() const {
  std::lock_guard lock(mu_);
  return status_;
}

bool Worker::Enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}

WorkerSnapshot Worker::Snapshot() const {
  std::lock_guard lock(mu_);
  WorkerSnapshot s;
  s.Address = address_;
  s.Status = status_;
  s.Enabled = enabled_;
  s.PendingBalances = pending_balances_;
  s.PastJobs = past_jobs_;
  s.SupportedJobTypes = supported_job_types_;
  // The jobs are copied one by one, not shared, because UpdateStatus changes them under mu_ while
  // the caller reads the snapshot without that lock. Null entries are kept.
  if (current_jobs_) {
    s.CurrentJobs.emplace();
    for (const auto& j : *current_jobs_)
      s.CurrentJobs->push_back(j ? std::make_shared<Job>(*j) : nullptr);
  }
  return s;
}

Status Worker::RegisterWorker() {
  json body;
  {
    // The body is built under the lock so that flag and status belong together; the request itself
    // runs after the lock is released.
    std::lock_guard lock(mu_);
    body = json{{"address", address_},
                {"is_enabled", enabled_},
                {"platform", kPlatform},
                {"status", status_}};
  }
  auto reply = common::POST(common::WorkerAPIUrl() + "/v1/workers/register", body.dump());
  if (!reply) return Fail(reply.error());
  auto record = DecodeWorkerRecord(*reply);
  if (!record) return Fail(record.error());
  std::lock_guard lock(mu_);
  // The service has the last word on the flag. The state file is not rewritten here, so it keeps
  // the value SetEnabled last saved.
  enabled_ = record->IsEnabled;
  return {};
}

// toggle_mu_ is held throughout, so two toggles cannot mix their file writes and registrations,
// while mu_ is taken briefly and after it. A failed save restores the old flag. A failed
// registration returns its error but leaves the new flag in memory and on disk.
Status Worker::SetEnabled(bool enabled) {
  std::lock_guard toggle(toggle_mu_);
  bool old;
  {
    std::lock_guard lock(mu_);
    old = enabled_;
    enabled_ = enabled;
  }
  if (auto st = SaveStateToFile(enabled); !st) {
    std::lock_guard lock(mu_);
    enabled_ = old;
    return st;
  }
  return RegisterWorker();
}

Expected<std::optional<std::vector<PendingBalance>>> Worker::FetchPendingBalances() {
  auto reply = common::GET(common::WorkerAPIUrl() + "/v1/balances/pending?address=" + address_);
  if (!reply) return Fail(reply.error());
  return DecodeBalances(*reply);
}

Expected<std::optional<std::vector<Job>>> Worker::FetchPastJobs() {
  auto reply = common::GET(common::WorkerAPIUrl() + "/v1/jobs/past?address=" + address_);
  if (!reply) return Fail(reply.error());
  return DecodeJobs(*reply);
}

Expected<std::optional<std::vector<std::shared_ptr<Job>>>> Worker::FetchCurrentJobs() {
  std::string url = common::WorkerAPIUrl() + "/v1/jobs/current?address=" + address_;
  std::optional<std::vector<std::string>> types;
  {
    std::lock_guard lock(mu_);
    types = supported_job_types_;
  }
  if (types) {
    // One parameter per type, for example "&types[]=render_blender".
    for (const auto& t : *types) url += "&types[]=" + t;
  }
  auto reply = common::GET(url);
  if (!reply) return Fail(reply.error());
  return DecodeJobRefs(*reply);
}

// Each list is fetched without the lock and stored under it, so Snapshot is not held up by the
// network. A failed fetch clears the list to nullopt, which looks the same as a null reply.
void Worker::FetchRemoteState() {
  auto balances = FetchPendingBalances();
  {
    std::lock_guard lock(mu_);
    pending_balances_ = balances ? std::move(*balances) : std::nullopt;
  }
  auto past = FetchPastJobs();
  {
    std::lock_guard lock(mu_);
    past_jobs_ = past ? std::move(*past) : std::nullopt;
  }
  std::lock_guard lock(fetch_mu_);
  // Set even when both requests failed, so the 600 second pause applies after a failure as well.
  last_fetch_ = std::chrono::steady_clock::now();
}

bool Worker::ShouldFetchRemoteState() {
  std::lock_guard lock(fetch_mu_);
  // Nothing fetched yet counts as due. After that the age must exceed 600 seconds, measured on a
  // clock that changes to the system time do not affect.
  if (!last_fetch_) return true;
  return std::chrono::steady_clock::now() - *last_fetch_ > std::chrono::seconds(600);
}

Status Worker::InstallBlender() {
  const std::string exe_dir = common::GetCurrentExeDir();
  const std::string blender_path = BlenderPath();
  const std::string script = (fs::path(exe_dir) / kInstallerScript).string();
  PrintLine(fmt::format("current dir: {}, OS: {}", exe_dir, kPlatform));
  PrintLine("blender install dir: " + blender_path);
  PrintLine("install blender full script path: " + script);
  common::Command cmd = common::ArchCommand(script, {blender_path});
  if (auto st = common::ExecuteCommandBlocking(cmd.program, cmd.args); !st) return st;
  PrintLine("finished install blender.");
  return {};
}

// Blocks until ctx ends or the installation fails. A failed registration is ignored and the start
// goes on, whereas without a successful install the poll loop is not entered.
void Worker::Start(const sync::Context& ctx) {
  (void)RegisterWorker();
  FetchRemoteState();
  if (auto st = InstallBlender(); !st) {
    // Queued before the line is printed: whoever sees the line (an operator about to press
    // Ctrl-C) knows the report is in the queue that the exit flushes.
    sentry::CaptureError(st.error());
    PrintLine("Error installing Blender: " + st.error().message());
    return;
  }
  StartLoop(ctx);
}

void Worker::StartLoop(const sync::Context& ctx) {
  // Zero makes the first poll immediate. A job runs inside Poll, so the interval counts from the
  // end of one poll to the start of the next.
  std::chrono::milliseconds wait{0};
  while (true) {
    if (ctx.WaitFor(wait)) {
      PrintLine("Worker shutdown initiated");
      return;
    }
    Poll(ctx);
    wait = options_.poll_interval;
  }
}

void Worker::Poll(const sync::Context& ctx) {
  if (!Enabled()) {
    LoopLog().Info("Worker is currently disabled, waiting...");
    return;
  }
  {
    // Worked out again on each enabled poll, so a renderer that appears or vanishes is noticed. It
    // asks the file system, hence the call before the lock is taken.
    auto types = ComputeSupportedJobTypes();
    std::lock_guard lock(mu_);
    supported_job_types_ = std::move(types);
  }
  auto jobs = FetchCurrentJobs();
  if (!jobs) {
    LoopLog().Infof("Error polling for jobs: {}", jobs.error().message());
    return;
  }
  std::shared_ptr<Job> first;
  bool available;
  size_t count;
  {
    std::lock_guard lock(mu_);
    current_jobs_ = std::move(*jobs);
    count = current_jobs_ ? current_jobs_->size() : 0;
    // One poll starts at most this one job; the others in the list wait for a later fetch.
    if (count > 0) first = current_jobs_->front();
    // The new list is stored even when the worker is not available, so Snapshot shows current jobs
    // after an error too.
    available = status_ == kStatusAvailable;
  }
  LoopLog().Infof("Fetched {} jobs", count);
  // A null entry at the head of the list means there is no job this time.
  if (!available || !first) return;
  std::string type;
  {
    std::lock_guard lock(mu_);
    type = first->Type;
  }
  if (type == kRenderBlender) {
    RunBlenderJob(first, ctx);
  } else {
    LoopLog().Info("Unsupported job type: " + type);
  }
}

// Records the new state in the job first and then sends it. A failed request therefore leaves the
// job with the new status locally, and the caller gets the error. A message or error that is not
// given is left out of the body and keeps its old value in the job.
Status Worker::UpdateStatus(Job& job, const std::string& status,
                            const std::optional<std::string>& message,
                            const std::optional<std::string>& error) {
  Log().Infof("Updating job status to {}", status);
  json body = {{"status", status}};
  int64_t id;
  {
    std::lock_guard lock(mu_);
    job.Status = status;
    if (message) {
      body["status_message"] = *message;
      job.StatusMessage = *message;
    }
    if (error) {
      body["error"] = *error;
      job.Error = *error;
    }
    id = job.ID;
  }
  // Error texts may hold bytes that are not valid UTF-8, on which a plain dump would throw; this
  // mode puts the replacement character there instead.
  std::string encoded = body.dump(-1, ' ', false, json::error_handler_t::replace);
  const std::string url = fmt::format("{}/v1/jobs/{}/status", common::WorkerAPIUrl(), id);
  Log().Infof("Updating job status to {}", encoded);
  Log().Infof("Updating job {} status via {}", id, url);
  auto reply = common::PUT(url, encoded);
  if (!reply) return Fail(reply.error());
  return {};
}

// Sets status_ to the error value, and while it stands Poll keeps fetching but starts no job. The
// lock ends before UpdateStatus, which takes mu_ itself. That call's result is dropped, as there
// is no further way to report a failure.
void Worker::FailJob(const std::shared_ptr<Job>& job, const std::string& message,
                     const Error& err) {
  PrintLine(message + " " + err.message());
  {
    std::lock_guard lock(mu_);
    status_ = kStatusError;
  }
  (void)UpdateStatus(*job, "failed", message, err.message());
}

// Takes a job from its arguments to the upload, ending at the first failing step through FailJob.
// The fields it needs are copied under the lock, so the long steps run without it. After a failure
// before the cleanup, the job's folder stays on disk.
void Worker::RunBlenderJob(const std::shared_ptr<Job>& job, const sync::Context& ctx) {
  std::optional<std::string> info;
  int64_t id;
  OptionalText upload_url;
  {
    std::lock_guard lock(mu_);
    info = job->Info;
    id = job->ID;
    upload_url = job->UploadUrl;
  }
  // Decoded before the status turns busy, so a job with an unusable info goes straight to failed.
  auto args = DecodeRenderArgs(info);
  if (!args) return FailJob(job, "Error unmarshaling Info:", args.error());
  {
    std::lock_guard lock(mu_);
    status_ = kStatusBusy;
  }
  Log().Infof("Starting job {}", id);
  if (auto st = UpdateStatus(*job, "working", "Downloading inputs"); !st)
    return FailJob(job, "", st.error());

  // Job 12 with data path "/d" gets "/d/downloads/12". Decimal digits and a minus sign pass the
  // name check.
  auto job_dir = GetDownloadDir(DataPath(), std::to_string(id));
  if (!job_dir) return FailJob(job, "Error downloading blend file:", job_dir.error());
  const std::string scene = GetDownloadPath(*job_dir, kSceneFileName);
  Log().Infof("Downloading blend file from: {}", args->blend_file_url);
  if (auto st = common::DownloadFileWithRetry(args->blend_file_url, scene, options_.retry, ctx);
      !st)
    return FailJob(job, "Error downloading blend file:", st.error());
  Log().Infof("Downloaded blend file to {}", scene);

  if (auto st = UpdateStatus(*job, "working", "Rendering"); !st)
    return FailJob(job, "", st.error());
  const std::string blender = GetBlenderExecutablePath(BlenderPath());
  Log().Infof("Blender executable path: {}", blender);
  if (auto st = common::ExecuteCommandBlocking(
          blender, BlenderArgs(scene, args->start_frame, args->end_frame));
      !st)
    return FailJob(job, "Error during rendering:", st.error());
  Log().Info("Blender job finished");

  if (auto st = UpdateStatus(*job, "working", "Preparing output"); !st)
    return FailJob(job, "", st.error());
  const std::string archive = GetDownloadPath(*job_dir, kArchiveFileName);
  Log().Info("Zipping output files");
  // The archive lies beside output/ and not inside it, so it cannot become part of itself.
  if (auto st = common::ZipDirectory(GetOutputDir(*job_dir), archive); !st)
    return FailJob(job, "Error zipping output files:", st.error());
  Log().Infof("Zipped output files to {}", archive);

  if (auto st = UpdateStatus(*job, "working", "Uploading"); !st)
    return FailJob(job, "", st.error());
  const std::string target = upload_url.value_or("");
  Log().Infof("Uploading output zip file... to {}", target);
  if (auto st = common::UploadFileWithRetry(archive, target, options_.retry, ctx); !st)
    return FailJob(job, "Error uploading output zip file:", st.error());

  Log().Info("Cleaning up");
  std::error_code ec;
  // Comes after the upload because it deletes the scene, the frames and the archive together. With
  // ec no exception is thrown; an error here marks the job failed although its output is already
  // uploaded.
  fs::remove_all(*job_dir, ec);
  if (ec) return FailJob(job, "Error cleaning up download dir:", Error(ec.message()));

  (void)UpdateStatus(*job, "finished");
  // Called before taking mu_, which it locks itself. The worker stays busy until balances and past
  // jobs are refreshed, and then the next poll may start a job.
  FetchRemoteState();
  std::lock_guard lock(mu_);
  status_ = kStatusAvailable;
}

}  // namespace corvex::worker::ruskel::render
