#include "chain/log/output.h"

#include <unistd.h>

#include <cerrno>

namespace corvex::log {

FdOutput::FdOutput(int fd) : fd_(fd) {}

bool FdOutput::IsTerminal() const { return isatty(fd_) == 1; }

void FdOutput::Write(std::string_view line) {
  // One write call carries the whole line; the loop only finishes a short write.
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log output
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

void StringOutput::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  data_.append(line);
}

std::string StringOutput::Contents() const {
  std::lock_guard<std::mutex> lock(mu_);
  return data_;
}

void StringOutput::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  data_.clear();
}

std::shared_ptr<Output> Stderr() {
  static auto* out = new std::shared_ptr<Output>(std::make_shared<FdOutput>(STDERR_FILENO));
  return *out;
}

}  // namespace corvex::log
