// KvarnClient: the worker's side of the video API service: registration, job-state
// reports ("commit") with their retry, status and earnings ("UI info"), the content-key
// request and the multipart upload of a finished job's files.
//
// Every call is an HTTP POST with its own request; a JSON reply is decoded leniently
// (records.h) and fails the call only through a non-empty "error" member ("error from
// Kvarn backend: <text>"), a transport failure or an unreadable body. The HTTP status of
// a JSON call is not judged. An upload answered with a status other than 2xx is a failed
// attempt, retried like a transport failure.
//
// Thread safety: the object is immutable after construction; any number of threads may
// call it at once (the registration loop, job tasks and RPC requests do).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config/reader.h"
#include "platform/error/error.h"
#include "platform/sync/context.h"
#include "worker/kessik/client/records.h"

namespace corvex::worker::kessik::client {

// Attempts of every retried call of the worker (commit, source download, file upload).
inline constexpr int MaxRetry = 5;

// The service's endpoints, each a complete URL (the upload URL is a base).
struct KvarnUrls {
  std::string KvarnReceiverRegisterUrl;
  std::string KvarnReceiverDRMKeyUrl;
  std::string KvarnReceiverCommitUrl;
  std::string KvarnReceiverUploadUrl;
  std::string KvarnDispatcherDRMKEYUrl;  // prefix of the key URI in HLS playlists
  std::string KvarnReceiverUIInfoUrl;
};

// Reads the six url.* keys.
KvarnUrls SetupKvarnUrls(const config::Reader& cfg);

// A registration or commit reply together with the call's error (the reply is kept even
// when the service reported an error).
struct CallResult {
  KvarnResponse reply;
  Error err;
};

struct UIInfoResult {
  std::vector<JobInfo> recent_jobs;
  float pending_zolt = 0;
  Error err;
};

class KvarnClient {
 public:
  struct Options {
    int max_retry = MaxRetry;
    std::chrono::milliseconds retry_wait{2000};  // after each failed attempt, the last too
    std::chrono::milliseconds call_timeout{std::chrono::seconds(300)};
    std::chrono::milliseconds upload_timeout{std::chrono::seconds(90)};  // per file request
  };

  explicit KvarnClient(KvarnUrls urls) : KvarnClient(std::move(urls), Options{}) {}
  KvarnClient(KvarnUrls urls, Options options);

  const KvarnUrls& urls() const { return urls_; }
  const Options& options() const { return options_; }

  // One registration call with `body`. ctx, when cancelled, ends the call (here and below).
  CallResult KvarnBackendRegisterAPI(const std::string& body, const sync::Context& ctx = {}) const;
  // One job-state report.
  CallResult PostCallKvarnReceiver(const std::string& body, const sync::Context& ctx = {}) const;
  // Up to max_retry reports; the first success or the last failure. A cancelled ctx ends
  // the waiting between attempts with the context's error.
  CallResult PostCallKvarnReceiverWithRetry(const std::string& body,
                                            const sync::Context& ctx = {}) const;
  UIInfoResult GetUIInfo(const std::string& address, const sync::Context& ctx = {}) const;
  // The content keys of a job, possibly none. No time limit of its own beyond ctx.
  Expected<std::vector<DRMKey>> PostForDRMKeys(const std::string& body,
                                               const sync::Context& ctx = {}) const;
  // Uploads every file of `folder`, in byte order of the names, each as its own request to
  // <upload base>/<address>/<job ID>. A folder that cannot be read sends nothing and
  // succeeds. A file that fails max_retry times ends the upload with its last error.
  Status UploadMultiPartForm(const std::filesystem::path& folder, const std::string& job_id,
                             const std::string& address, const sync::Context& ctx = {}) const;

 private:
  // `unreadable` opens the warning for an answer whose body cannot be read.
  CallResult PostJson(const std::string& url, const std::string& body, std::string_view unreadable,
                      const sync::Context& ctx) const;

  const KvarnUrls urls_;
  const Options options_;
};

}  // namespace corvex::worker::kessik::client
