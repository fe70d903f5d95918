// File download and multipart upload for the render worker, each with a retrying form.
//
// DownloadFile GETs `url`, following redirects as the default client does, and on a 2xx
// answer creates the parent folders of `path` (0755), creates or truncates the file (0666
// before the file-creation mask) and copies the body into it. Any other status fails with
// "server returned non-2xx status: <code> <the answer's status line: code and reason>"
// and touches no file or folder. A failed copy leaves what was written.
//
// UploadFile sends the file by PUT as a multipart form, one part, field "file", named by
// the file's last path element. Only a status of exactly 200 is success; others fail with
// "server returned non-OK status: <code>". The local file is never changed.
//
// The retrying forms try up to `attempts` times; before the n-th retry they print
// "Failed to download file: <error>, retrying in <wait>...\n" (upload: "Failed to upload
// file: ...") on standard output and sleep first_wait * 2^(n-1). After the last failure:
// "after <attempts> attempts, last error: <error>". No call has a time limit; `ctx` ends
// a transfer under way and the wait before the next try, and then the retrying forms fail
// at once with "after <attempts made> attempts, last error: <error>".
//
// Thread safety: free functions.
#pragma once

#include <chrono>
#include <string>

#include "platform/error/error.h"
#include "platform/sync/context.h"

namespace corvex::worker::ruskel::common {

struct RetryOptions {
  int attempts = 5;
  std::chrono::milliseconds first_wait{1000};
};

Status DownloadFile(const std::string& url, const std::string& path,
                    const sync::Context& ctx = sync::Context());
Status DownloadFileWithRetry(const std::string& url, const std::string& path,
                             const RetryOptions& retry = {},
                             const sync::Context& ctx = sync::Context());

Status UploadFile(const std::string& file_path, const std::string& upload_url,
                  const sync::Context& ctx = sync::Context());
Status UploadFileWithRetry(const std::string& file_path, const std::string& upload_url,
                           const RetryOptions& retry = {},
                           const sync::Context& ctx = sync::Context());

// A wait as the retry lines print it: whole seconds as "2s", else milliseconds "250ms".
std::string FormatWait(std::chrono::milliseconds wait);

}  // namespace corvex::worker::ruskel::common
