#include "platform/files/make_dirs.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace corvex::files {

namespace {

Error MkdirError(const std::string& path, int err) {
  return Error(fmt::format("mkdir {}: {}", path, std::strerror(err)));
}

}  // namespace

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail(MkdirError(path, ENOENT));
  // Each prefix that ends before a "/" (and the whole path) names one folder, top first.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string dir = path.substr(0, end);
    bool last = end == std::string::npos;
    if (!dir.empty() && dir.back() != '/') {
      struct stat st;
      if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return Fail(MkdirError(dir, ENOTDIR));
      } else if (errno != ENOENT) {
        return Fail(MkdirError(dir, errno));
      } else if (::mkdir(dir.c_str(), mode) == 0) {
        // Only a folder made here gets its mode set; the umask may have narrowed it.
        if (::chmod(dir.c_str(), mode) != 0) return Fail(MkdirError(dir, errno));
      } else if (errno != EEXIST) {
        return Fail(MkdirError(dir, errno));
      } else if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return Fail(MkdirError(dir, ENOTDIR));
      }
    }
    if (last) break;
  }
  return {};
}

}  // namespace corvex::files
