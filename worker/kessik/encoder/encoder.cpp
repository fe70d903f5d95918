#include "worker/kessik/encoder/encoder.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>

#include "chain/log/logger.h"
#include "platform/ffmpeg/runner.h"
#include "platform/http/client.h"
#include "platform/sync/task_group.h"
#include "worker/kessik/client/bodies.h"
#include "worker/kessik/client/rates.h"
#include "worker/kessik/encoder/command_lines.h"
#include "worker/kessik/encoder/job_files.h"
#include "worker/kessik/encoder/key_files.h"
#include "worker/kessik/encoder/progress_listener.h"

namespace corvex::worker::kessik::encoder {

const Error kErrJobRunning("kessik: a job is already running");
const Error kErrSameJobRunning("kessik: the job is running already");
const Error kErrBadJobId("kessik: job ID is not a plain file name");

namespace {

const log::Entry& Log() {
  static const log::Entry entry = log::Standard();
  return entry;
}

Error BadJobId(const std::string& id) {
  return Error::OfKind(
      kErrBadJobId,
      "kessik: job ID " +
          nlohmann::json(id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
          " is not a plain file name");
}

Status MakeFolder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Fail("mkdir " + path + ": " + ec.message());
  return {};
}

// The names in `folder`; none when it cannot be read.
std::set<std::string> FolderEntries(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) names.insert(it->path().filename().string());
  return names;
}

// Removes what `folder` holds beyond `kept`.
void RemoveEntriesNotIn(const std::string& folder, const std::set<std::string>& kept) {
  for (const auto& name : FolderEntries(folder)) {
    if (kept.count(name)) continue;
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(folder) / name, ec);
  }
}

// FFprobe on a task of its own while the job goes on. Wait gives its result; Stop ends
// it early (its result is then the context's error). The destructor stops and joins it.
class ProbeTask {
 public:
  using Run = std::function<Expected<nlohmann::json>(const sync::Context&)>;
  ProbeTask(Run run, const sync::Context& ctx) {
    auto [probe_ctx, stop] = sync::WithCancel(ctx);
    stop_ = std::move(stop);
    // Without a thread the probe fails, and with it the job.
    if (auto started =
            task_.Go([this, run = std::move(run), pctx = probe_ctx] { result_ = run(pctx); });
        !started) {
      result_ = Fail(started.error());
    }
  }
  ~ProbeTask() {
    Stop();
    task_.Wait();
  }
  ProbeTask(const ProbeTask&) = delete;
  ProbeTask& operator=(const ProbeTask&) = delete;

  void Stop() { stop_(); }
  const Expected<nlohmann::json>& Wait() {
    task_.Wait();
    return result_;
  }

 private:
  sync::CancelFunc stop_;
  Expected<nlohmann::json> result_ = Fail("probe: not run");
  sync::TaskGroup task_;
};

}  // namespace

EncoderConfig EncoderConfigFrom(const config::Reader& cfg) {
  EncoderConfig c;
  c.data_path = cfg.GetString("data.path");
  c.progress_port = cfg.GetString("listener.port");
  c.ffmpeg_path = cfg.GetString("ffmpeg.path");
  c.ffprobe_path = cfg.GetString("ffprobe.path");
  return c;
}

Encoder::Encoder(std::string address, const client::KvarnClient* client, EncoderConfig config)
    : address_(std::move(address)), client_(client), config_(std::move(config)) {}

std::string Encoder::JobStatus() const {
  std::lock_guard<std::mutex> lock(mu_);
  return job_status_;
}
std::string Encoder::JobID() const {
  std::lock_guard<std::mutex> lock(mu_);
  return job_id_;
}
double Encoder::Progress() const {
  std::lock_guard<std::mutex> lock(mu_);
  return progress_;
}
std::string Encoder::BlockStatus() const {
  std::lock_guard<std::mutex> lock(mu_);
  return block_status_;
}
void Encoder::SetBlockStatus(std::string status) {
  std::lock_guard<std::mutex> lock(mu_);
  block_status_ = std::move(status);
}
bool Encoder::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}
void Encoder::SetStatus(const char* status) {
  std::lock_guard<std::mutex> lock(mu_);
  job_status_ = status;
}
void Encoder::SetProgress(double percent) {
  std::lock_guard<std::mutex> lock(mu_);
  progress_ = percent;
}

std::string Encoder::GetUploadFolder(const std::string& job_id) const {
  return UploadFolder(config_.data_path, job_id);
}
std::string Encoder::GetDownloadFilePath(const std::string& job_id) const {
  return DownloadFilePath(config_.data_path, job_id);
}

Error Encoder::EncodeVideoJob(const client::KvarnResponse& job, sync::Chan<Error>* results,
                              const sync::Context& ctx) {
  bool claimed = false, same = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_) {
      claimed = running_ = true;
      running_id_ = job.JobID;
    } else {
      same = running_id_ == job.JobID;
    }
  }
  Error err;
  if (same) {
    // The service names the job this worker is doing: nothing new to do or to tell.
    Log().Infof("job {} is running already", job.JobID);
    err = kErrSameJobRunning;
  } else if (!claimed) {
    // The running job keeps the encoder; the service learns at once that this one will
    // not be done, so that it can hand it to another worker.
    Log().Errorf("a job is already running; job {} is not started", job.JobID);
    auto report = client_->PostCallKvarnReceiverWithRetry(
        client::StateReportBody(address_, job.JobID, kStatusError), ctx);
    if (report.err)
      Log().Errorf("failed to update error status with Kvarn receiver for {}\n",
                   report.err.message());
    err = kErrJobRunning;
  } else {
    err = RunJob(job, ctx);
    // Handed to a receiver, the job keeps the encoder until the receiver's clean-up.
    if (!results) Release();
  }
  if (results && !results->Send(ctx, err) && claimed) Release();
  return err;
}

Error Encoder::RunJob(const client::KvarnResponse& job, const sync::Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    job_id_ = job.JobID;
    job_status_ = IsSafeJobId(job.JobID) ? kStatusDownloading : kStatusError;
  }
  if (!IsSafeJobId(job.JobID)) {
    Error e = BadJobId(job.JobID);
    Log().Error(e.message());
    return e;
  }
  auto report = [&](const std::string& body) -> Error {
    auto r = client_->PostCallKvarnReceiverWithRetry(body, ctx);
    if (r.err)
      Log().Errorf("failed to update status with Kvarn receiver for {}\n", r.err.message());
    return r.err;
  };

  if (Error e = report(client::StateReportBody(address_, job.JobID, kStatusDownloading))) return e;

  auto path = DownloadSourceFileWithRetry(job.JobID, job.SourceUri, ctx);
  if (!path) {
    SetStatus(kStatusError);
    return path.error();
  }
  Log().Info("source file downloaded");
  SetStatus(kStatusTranscoding);

  Status transcoded;
  if (!job.Encrypt) {
    transcoded = TranscodeVideo({}, job, ctx);
  } else {
    // The content key is asked for while the source is probed: the probe needs only the
    // downloaded file, so the key's round trip to the service adds nothing to the job. The
    // outcome is the one of asking first: a failed request ends the job (the probe is
    // stopped and its result dropped), and a resolution without rates runs no probe.
    auto rates = client::GetResolutionInfo(job.Resolution);
    std::optional<ProbeTask> probe;
    if (rates)
      probe.emplace([&](const sync::Context& pctx) { return ProbeSource(job.JobID, pctx); }, ctx);
    auto got = GetKeyFromKvarnReceiver(job.JobID, ctx);
    if (!got) {
      probe.reset();  // stopped and joined
      Log().Errorf("Kvarn backend error {}\n", got.error().message());
      return got.error();
    }
    Log().Info("got drm key");
    if (rates) {
      transcoded = EncodeWhileProbing(
          *got, job, *rates, [&]() -> const Expected<nlohmann::json>& { return probe->Wait(); },
          ctx);
    } else {
      transcoded = Fail(rates.error());
    }
  }
  if (!transcoded) {
    SetStatus(kStatusError);
    return transcoded.error();
  }

  SetStatus(kStatusUploading);
  if (Error e = report(client::StateReportBody(address_, job.JobID, kStatusUploading))) return e;

  if (auto st = UploadFiles(job, ctx); !st) {
    SetStatus(kStatusError);
    return st.error();
  }

  SetStatus(kStatusSuccess);
  RemoveJobFiles();
  if (Error e = report(client::StateReportBody(address_, job.JobID, kStatusSuccess))) return e;
  return {};
}

Expected<std::string> Encoder::DownloadSourceFileWithRetry(const std::string& job_id,
                                                           const std::string& url,
                                                           const sync::Context& ctx) {
  Expected<std::string> last = Fail("download: no attempt made");
  for (int i = 0; i < client_->options().max_retry; ++i) {
    last = DownloadSourceFile(job_id, url, ctx);
    if (last) return last;
    Log().Errorf("failed to download source file: {}", last.error().message());
    if (!sync::SleepFor(ctx, client_->options().retry_wait)) return Fail(ctx.Err());
  }
  return last;
}

Expected<std::string> Encoder::DownloadSourceFile(const std::string& job_id, const std::string& url,
                                                  const sync::Context& ctx) {
  if (!IsSafeJobId(job_id)) return Fail(BadJobId(job_id));
  if (auto st = MakeFolder(DownloadFolder(config_.data_path)); !st) return Fail(st.error());
  const std::string path = GetDownloadFilePath(job_id);
  // No time limit: a source may be large. The HTTP status is not judged: an error page is
  // saved like a source and then fails the probe.
  http::RequestOptions opts;
  opts.follow_redirects = true;
  opts.ctx = &ctx;
  auto status = http::Download(url, path, opts);
  if (!status) return Fail(status.error());
  return path;
}

Expected<double> Encoder::ProbeDuration(const nlohmann::json& probe) {
  auto format = probe.find("format");
  if (format == probe.end() || !format->is_object()) return 0.0;
  auto duration = format->find("duration");
  if (duration == format->end() || !duration->is_string())
    return Fail("probe: format has no duration text");
  const std::string text = duration->get<std::string>();
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE)
    return Fail("probe: invalid duration \"" + text + "\"");
  return d;
}

Expected<nlohmann::json> Encoder::ProbeSource(const std::string& job_id,
                                              const sync::Context& ctx) const {
  return ffmpeg::Probe(ProbeArgv(config_.ffprobe_path, GetDownloadFilePath(job_id)), ctx);
}

Status Encoder::TranscodeVideo(const std::vector<client::DRMKey>& keys,
                               const client::KvarnResponse& job, const sync::Context& ctx) {
  if (!IsSafeJobId(job.JobID)) return Fail(BadJobId(job.JobID));
  auto rates = client::GetResolutionInfo(job.Resolution);
  if (!rates) return Fail(rates.error());
  ProbeTask probe([&](const sync::Context& pctx) { return ProbeSource(job.JobID, pctx); }, ctx);
  return EncodeWhileProbing(
      keys, job, *rates, [&]() -> const Expected<nlohmann::json>& { return probe.Wait(); }, ctx);
}

Status Encoder::EncodeWhileProbing(const std::vector<client::DRMKey>& keys,
                                   const client::KvarnResponse& job,
                                   const client::ResolutionInfo& rates,
                                   const std::function<const Expected<nlohmann::json>&()>& probe,
                                   const sync::Context& ctx) {
  const std::string folder = GetUploadFolder(job.JobID);
  if (auto st = MakeFolder(folder); !st) return st;
  const std::string pattern = SegmentPattern(folder, job.Resolution);
  const std::string playlist = PlaylistPath(folder, job.Resolution);
  const std::string input = GetDownloadFilePath(job.JobID);
  // What the folder held before: a job that ends before its encoding counts leaves it so.
  const std::set<std::string> before = FolderEntries(folder);

  // The encoder starts without waiting for the probe: the listener keeps the feed until
  // the duration is known. A listener or key file that fails starts no encoder; its error
  // comes after the probe's and the duration report's, as in the steps in a row.
  auto listener = ProgressListener::Open(config_.progress_port,
                                         [this](double percent) { SetProgress(percent); });
  Status setup;
  std::vector<std::string> options;
  if (!listener) {
    setup = Fail(listener.error());
  } else {
    options = JobEncoderOptions(rates, "http://" + (*listener)->address(), pattern);
    if (!keys.empty()) {
      // Only the first key is used.
      auto files = WriteKeyFiles(folder, keys.front(), client_->urls().KvarnDispatcherDRMKEYUrl);
      if (files) {
        options.push_back("-hls_key_info_file");
        options.push_back(files->keyinfo_path);
      } else {
        setup = Fail(files.error());
      }
    }
  }
  // Not a structured binding: clang 14 lets no lambda capture one.
  auto [encoder_ctx, stop_encoding] = sync::WithCancel(ctx);
  sync::CancelFunc stop_encoder = std::move(stop_encoding);
  Status encoded;
  sync::TaskGroup encoding;
  if (setup) {
    std::string program =
        config_.ffmpeg_path.empty() ? ffmpeg::kDefaultEncoder : config_.ffmpeg_path;
    // Without a thread the encoding fails, and with it the job.
    if (auto started =
            encoding.Go([&encoded, ectx = encoder_ctx,
                         argv = EncoderArgv(program, input, options, playlist)]() mutable {
              encoded = ffmpeg::RunEncoder(std::move(argv), ectx);
            });
        !started) {
      setup = Fail(started.error());
    }
  }
  // The job ends before its encoding counts: the encoder is stopped and what it and the
  // key files added to the folder goes.
  auto abandon = [&](const Error& err) -> Status {
    stop_encoder();
    encoding.Wait();
    if (listener) (*listener)->Close();
    RemoveEntriesNotIn(folder, before);
    return Fail(err);
  };

  const auto& probed = probe();
  if (!probed) return abandon(probed.error());
  auto duration = ProbeDuration(*probed);
  if (!duration) return abandon(duration.error());

  // Whole seconds plus one: 12.0 and 12.7 are both reported as 13.
  double d = *duration;
  int64_t seconds = std::isfinite(d) && std::fabs(d) < 9e18 ? static_cast<int64_t>(d) + 1 : 0;
  auto r = client_->PostCallKvarnReceiverWithRetry(
      client::DurationReportBody(address_, job.JobID, JobStatus(), seconds), ctx);
  if (r.err) {
    Log().Errorf("failed to update status with Kvarn receiver for {}\n", r.err.message());
    return abandon(r.err);
  }
  if (!setup) return setup;

  (*listener)->SetDuration(d);
  encoding.Wait();
  // The encoder has ended: its feed is complete, or it never connected; either way the
  // port is released here.
  (*listener)->Close();
  return encoded;
}

Expected<std::vector<client::DRMKey>> Encoder::GetKeyFromKvarnReceiver(const std::string& job_id,
                                                                       const sync::Context& ctx) {
  return client_->PostForDRMKeys(client::ContentKeyBody(address_, job_id), ctx);
}

Status Encoder::UploadFiles(const client::KvarnResponse& job, const sync::Context& ctx) {
  auto st = client_->UploadMultiPartForm(GetUploadFolder(job.JobID), job.JobID, address_, ctx);
  if (!st) Log().Errorf("failed to Upload file in MultiPartForm for {}\n", st.error().message());
  return st;
}

Status Encoder::TranscodeCertainJob(const std::string& job_id, int64_t resolution,
                                    const sync::Context& ctx) {
  if (!IsSafeJobId(job_id)) return Fail(BadJobId(job_id));
  auto rates = client::GetResolutionInfo(resolution);
  if (!rates) return Fail(rates.error());
  const std::string folder = GetUploadFolder(job_id);
  if (auto st = MakeFolder(folder); !st) return st;
  auto options = ReencodeOptions(*rates, SegmentPattern(folder, resolution));
  return ffmpeg::RunEncoder(EncoderArgv(ffmpeg::kDefaultEncoder, GetDownloadFilePath(job_id),
                                        options, PlaylistPath(folder, resolution)),
                            ctx);
}

void Encoder::RemoveJobFiles() {
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = job_id_;
  }
  if (!id.empty() && IsSafeJobId(id)) {
    std::error_code ec;
    std::filesystem::remove_all(GetUploadFolder(id), ec);
    std::filesystem::remove(GetDownloadFilePath(id), ec);
  }
  std::lock_guard<std::mutex> lock(mu_);
  job_id_.clear();
}

void Encoder::CleanUp() {
  RemoveJobFiles();
  Release();
}

void Encoder::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  running_ = false;
  running_id_.clear();
}

}  // namespace corvex::worker::kessik::encoder
