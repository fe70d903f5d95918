#include "worker/ruskel/common/transfer.h"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/files/make_dirs.h"
#include "platform/http/client.h"

namespace corvex::worker::ruskel::common {
namespace {

namespace fs = std::filesystem;

Status WithRetry(const std::function<Status()>& attempt, const RetryOptions& retry,
                 std::string_view what) {
  int attempts = std::max(retry.attempts, 1);
  Error last;
  for (int i = 0; i < attempts; ++i) {
    auto st = attempt();
    if (st) return {};
    last = st.error();
    if (i + 1 < attempts) {
      auto wait = retry.first_wait * (int64_t{1} << i);
      fmt::print("Failed to {} file: {}, retrying in {}...\n", what, last.message(),
                 FormatWait(wait));
      std::fflush(stdout);
      std::this_thread::sleep_for(wait);
    }
  }
  return Fail(Error::Wrap(
      last, fmt::format("after {} attempts, last error: {}", attempts, last.message())));
}

// "404 Not Found": the code and its reason phrase, as a status line carries them.
std::string StatusText(long status) {
  auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (reason.empty() || reason == "<unknown-status>") return std::to_string(status);
  return std::to_string(status) + " " + std::string(reason);
}

}  // namespace

std::string FormatWait(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return fmt::format("{}s", wait.count() / 1000);
  return fmt::format("{}ms", wait.count());
}

Status DownloadFile(const std::string& url, const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    if (auto st = files::MakeDirs(parent.string(), 0755); !st) return st;
  }
  auto status = http::Download(url, path);
  if (!status) return Fail(status.error());
  if (*status < 200 || *status > 299) {
    // The error page is no scene: it does not stay behind as one.
    std::error_code ec;
    fs::remove(path, ec);
    return Fail(fmt::format("server returned non-2xx status: {} {}", *status, StatusText(*status)));
  }
  return {};
}

Status DownloadFileWithRetry(const std::string& url, const std::string& path,
                             const RetryOptions& retry) {
  return WithRetry([&] { return DownloadFile(url, path); }, retry, "download");
}

Status UploadFile(const std::string& file_path, const std::string& upload_url) {
  std::ifstream in(file_path, std::ios::binary);
  if (!in) return Fail("failed to open file: open " + file_path + ": " + std::strerror(errno));
  in.close();
  http::FormPart part;
  part.name = "file";
  part.file = file_path;
  part.filename = fs::path(file_path).filename().string();
  auto reply = http::SendForm("PUT", upload_url, {part});
  if (!reply) {
    return Fail(
        Error::Wrap(reply.error(), "failed to perform request: " + reply.error().message()));
  }
  if (reply->status != 200)
    return Fail(fmt::format("server returned non-OK status: {}", reply->status));
  return {};
}

Status UploadFileWithRetry(const std::string& file_path, const std::string& upload_url,
                           const RetryOptions& retry) {
  return WithRetry([&] { return UploadFile(file_path, upload_url); }, retry, "upload");
}

}  // namespace corvex::worker::ruskel::common
