/*
 * Moves files over HTTP and repeats failed transfers with growing waits. DownloadFile gives the
 * client two callbacks that share one file handle: the first judges the status and opens the file,
 * the second appends each piece of the body. Both retrying forms wrap their single-try function in
 * WithRetry, which treats errors alike, so a 404 is tried again just as a dropped connection is.
 */
#include "worker/ruskel/common/transfer.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "platform/files/make_dirs.h"
#include "platform/http/client.h"
#include "platform/sync/retry_delay.h"

namespace corvex::worker::ruskel::common {
namespace {

namespace fs = std::filesystem;

Status WithRetry(const std::function<Status()>& attempt, const RetryOptions& retry,
                 std::string_view what, const sync::Context& ctx) {
  // One try is made even when attempts is 0 or negative, so last holds a real error whenever the
  // loop ends without success.
  const int attempts = std::max(retry.attempts, 1);
  sync::RetryDelay delay(retry.first_wait);
  Error last;
  int made = 0;
  while (made < attempts) {
    auto st = attempt();
    ++made;
    if (st) return {};
    last = st.error();
    // Checked before the wait, so the final try prints no retry line. If ctx ends during the
    // second of five tries, the error says "after 2 attempts".
    if (made == attempts || ctx.Done()) break;
    auto wait = delay.Next();
    fmt::print("Failed to {} file: {}, retrying in {}...\n", what, last.message(),
               FormatWait(wait));
    // Standard output to a pipe or file is block buffered, so without the flush the line could
    // appear long after the wait it announces.
    std::fflush(stdout);
    if (!sync::SleepFor(ctx, wait)) break;
  }
  return Fail(
      Error::Wrap(last, fmt::format("after {} attempts, last error: {}", made, last.message())));
}

}  // namespace

std::string FormatWait(std::chrono::milliseconds wait) {
  // 2000 gives "2s", while 1500 stays "1500ms" so that no fraction is lost.
  if (wait.count() % 1000 == 0) return fmt::format("{}s", wait.count() / 1000);
  return fmt::format("{}ms", wait.count());
}

Status DownloadFile(const std::string& url, const std::string& path, const sync::Context& ctx) {
  // The file is made only once a 2xx answer has come: an error page touches nothing.
  std::unique_ptr<FILE, int (*)(FILE*)> file(nullptr, std::fclose);
  http::RequestOptions options;
  options.follow_redirects = true;  // as the default client does; no time limit
  options.ctx = &ctx;
  options.on_head = [&](long status, const std::string& status_line) -> Status {
    if (status < 200 || status > 299)
      return Fail(fmt::format("server returned non-2xx status: {} {}", status, status_line));
    fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) {
      if (auto st = files::MakeDirs(parent.string(), 0755); !st) return st;
    }
    // Mode "wb" truncates, so a retry starts from an empty file instead of adding to what the last
    // try left.
    file.reset(std::fopen(path.c_str(), "wb"));  // 0666 before the file-creation mask
    if (!file) return Fail("open " + path + ": " + std::strerror(errno));
    return {};
  };
  options.on_body = [&](std::string_view piece) -> Status {
    if (std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size())
      return Fail("write " + path + ": " + std::strerror(errno));
    return {};
  };
  // Buffered bytes may reach the disk only at fclose, so its result counts as well, but a transfer
  // error takes precedence over it. Calling release() keeps the deleter from closing the file a
  // second time.
  auto reply = http::Get(url, options);
  // A failed copy leaves what was written.
  if (file && std::fclose(file.release()) != 0 && reply)
    return Fail("close " + path + ": " + std::strerror(errno));
  if (!reply) return Fail(reply.error());
  return {};
}

Status DownloadFileWithRetry(const std::string& url, const std::string& path,
                             const RetryOptions& retry, const sync::Context& ctx) {
  return WithRetry([&] { return DownloadFile(url, path, ctx); }, retry, "download", ctx);
}

Status UploadFile(const std::string& file_path, const std::string& upload_url,
                  const sync::Context& ctx) {
  // Opened only to report a missing or unreadable file before any request is made; the form part
  // below carries the path, not this stream.
  std::ifstream in(file_path, std::ios::binary);
  if (!in) return Fail("failed to open file: open " + file_path + ": " + std::strerror(errno));
  in.close();
  http::FormPart part;
  part.name = "file";
  part.file = file_path;
  part.filename = fs::path(file_path).filename().string();
  auto reply = http::SendForm("PUT", upload_url, {part}, {.ctx = &ctx});
  if (!reply) {
    return Fail(
        Error::Wrap(reply.error(), "failed to perform request: " + reply.error().message()));
  }
  // Even 201 or 204 is an error here, and UploadFileWithRetry then sends the file again.
  if (reply->status != 200)
    return Fail(fmt::format("server returned non-OK status: {}", reply->status));
  return {};
}

Status UploadFileWithRetry(const std::string& file_path, const std::string& upload_url,
                           const RetryOptions& retry, const sync::Context& ctx) {
  return WithRetry([&] { return UploadFile(file_path, upload_url, ctx); }, retry, "upload", ctx);
}

}  // namespace corvex::worker::ruskel::common
