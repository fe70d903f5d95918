/*
 * Reads the link into a buffer that doubles until the path fits.
 */
#include "platform/proc/executable_path.h"

#include <unistd.h>

#include <vector>

namespace corvex::proc {

const Error kErrNoExecutablePath("cannot find executable path");

Expected<std::string> ExecutablePath() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Fail(kErrNoExecutablePath);
    // readlink cuts silently, so a completely filled buffer may hold a cut path and is retried
    // larger.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() >= (size_t{1} << 20)) return Fail(kErrNoExecutablePath);
    buf.resize(buf.size() * 2);
  }
}

}  // namespace corvex::proc
