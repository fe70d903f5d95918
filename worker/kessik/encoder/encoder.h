// Encoder: the transcode job and its state. A job turns one source video into an HLS
// rendition at one resolution, plain or AES-128-encrypted, and uploads it:
//
//   report "downloading" -> download the source -> [content key] -> probe the duration ->
//   report "transcoding" with it -> encode, with the progress feed -> report "uploading" ->
//   upload the outputs -> remove the job's files -> report "success"
//
// The probe needs only the downloaded source, so it runs beside the content-key request
// and the encoder's start: the encoder does not wait for the probe and the duration
// report. The outcome is the one of the steps in a row: a failed probe or duration report
// ends the job with its error, with the encoder stopped and what it wrote so far (and the
// key files) removed; the progress feed that arrived before the duration was known is
// parsed once it is.
//
// Any failure ends the job with an error, and the job's status becomes "error" unless a
// state report or the content key request failed (the status then stays where it was);
// the caller reports "error" to the service and calls CleanUp. The encoder takes one job
// at a time. While a job runs, a job of another ID is not started, is reported to the
// service with the state "error" at once, and ends with kErrJobRunning; the running job's
// own ID handed over again (a service that repeats it in its busy replies) is ignored:
// nothing is sent and the result is kErrSameJobRunning. Neither touches the running job's
// state or files. A job ID that is not one plain path component fails the job before
// anything is sent or written.
//
// A job that delivers its result on a channel (the registration loop's) keeps the encoder
// until the receiver has called CleanUp (or Release, which leaves the files): while the
// loop reports a failure and removes the job's files, no other job can start and have its
// own files or JobID taken by that clean-up.
//
// The state fields are read by the registration loop and the RPC service while a job
// changes them: every accessor takes the encoder's lock for the copy only, and no lock is
// held across a network call or a child process.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/config/reader.h"
#include "platform/error/error.h"
#include "platform/sync/chan.h"
#include "platform/sync/context.h"
#include "worker/kessik/client/client.h"
#include "worker/kessik/client/rates.h"
#include "worker/kessik/client/records.h"

namespace corvex::worker::kessik::encoder {

inline constexpr char kStatusAvailable[] = "available";
inline constexpr char kStatusDownloading[] = "downloading";
inline constexpr char kStatusTranscoding[] = "transcoding";
inline constexpr char kStatusUploading[] = "uploading";
inline constexpr char kStatusSuccess[] = "success";
inline constexpr char kStatusError[] = "error";
inline constexpr char kBlockStatusLegitimate[] = "legitimate";

// The result of a job that was not started because another one runs.
extern const Error kErrJobRunning;  // "kessik: a job is already running"
// The result of a job handed over again while it runs (or waits for its clean-up).
extern const Error kErrSameJobRunning;  // "kessik: the job is running already"
// The result of a job whose ID cannot name a file.
extern const Error kErrBadJobId;  // "kessik: job ID is not a plain file name"

struct EncoderConfig {
  std::string data_path;                // data.path; empty: the working folder
  std::string progress_port = "18877";  // listener.port
  std::string ffmpeg_path;              // ffmpeg.path; empty: "ffmpeg" on the search path
  std::string ffprobe_path;             // ffprobe.path; empty: "ffprobe" on the search path
};

// data.path, listener.port, ffmpeg.path and ffprobe.path.
EncoderConfig EncoderConfigFrom(const config::Reader& cfg);

class Encoder {
 public:
  // `client` must remain live while this Encoder is in use.
  Encoder(std::string address, const client::KvarnClient* client, EncoderConfig config);
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  const std::string& address() const { return address_; }
  const EncoderConfig& config() const { return config_; }

  std::string JobStatus() const;
  std::string JobID() const;
  double Progress() const;
  std::string BlockStatus() const;
  void SetBlockStatus(std::string status);
  // Whether a job is running on this encoder now, or waits for its clean-up.
  bool Running() const;

  // Runs the whole job on the calling thread and delivers its one result on `results`
  // (when given; the send waits for a receiver, or for ctx to end), returning the same
  // error. ctx ends the waiting between retries and kills a running child when cancelled.
  // A job whose result was taken from `results` keeps the encoder until CleanUp or
  // Release; a refused or ignored job (kErrJobRunning, kErrSameJobRunning) keeps nothing.
  Error EncodeVideoJob(const client::KvarnResponse& job, sync::Chan<Error>* results,
                       const sync::Context& ctx = {});
  // Encodes the job's downloaded source again with "ffmpeg" from the search path, without
  // reports, key, progress feed or upload.
  Status TranscodeCertainJob(const std::string& job_id, int64_t resolution,
                             const sync::Context& ctx = {});
  // Removes the current job's download file and upload folder, then empties JobID; a job
  // that handed its result over gives up the encoder.
  void CleanUp();
  // A job that handed its result over gives up the encoder; its files and JobID stay.
  void Release();

  // Steps of the job, for the job itself and its tests.
  Expected<std::string> DownloadSourceFileWithRetry(const std::string& job_id,
                                                    const std::string& url,
                                                    const sync::Context& ctx = {});
  Expected<std::string> DownloadSourceFile(const std::string& job_id, const std::string& url,
                                           const sync::Context& ctx = {});
  Status TranscodeVideo(const std::vector<client::DRMKey>& keys, const client::KvarnResponse& job,
                        const sync::Context& ctx = {});
  Expected<std::vector<client::DRMKey>> GetKeyFromKvarnReceiver(const std::string& job_id,
                                                                const sync::Context& ctx = {});
  Status UploadFiles(const client::KvarnResponse& job, const sync::Context& ctx = {});
  // The duration in seconds from the probe's "format" member; 0 when there is none.
  static Expected<double> ProbeDuration(const nlohmann::json& probe);

  std::string GetUploadFolder(const std::string& job_id) const;
  std::string GetDownloadFilePath(const std::string& job_id) const;

 private:
  Error RunJob(const client::KvarnResponse& job, const sync::Context& ctx);
  // FFprobe on the job's downloaded source.
  Expected<nlohmann::json> ProbeSource(const std::string& job_id, const sync::Context& ctx) const;
  // TranscodeVideo while the source is probed (`probe` waits for the probe's end and gives
  // its result, which may be its failure): the upload folder, the progress listener, the
  // key files and the encoder's start, then the probe's duration report, then the
  // encoder's end.
  Status EncodeWhileProbing(const std::vector<client::DRMKey>& keys,
                            const client::KvarnResponse& job, const client::ResolutionInfo& rates,
                            const std::function<const Expected<nlohmann::json>&()>& probe,
                            const sync::Context& ctx);
  // Removes the current job's files and empties JobID.
  void RemoveJobFiles();
  void SetStatus(const char* status);
  void SetProgress(double percent);

  const std::string address_;
  const client::KvarnClient* const client_;
  const EncoderConfig config_;

  mutable std::mutex mu_;
  std::string job_status_ = kStatusAvailable;
  std::string job_id_;
  double progress_ = 0;
  std::string block_status_ = kBlockStatusLegitimate;
  bool running_ = false;    // a job runs, or waits for its clean-up
  std::string running_id_;  // that job's ID
};

}  // namespace corvex::worker::kessik::encoder
