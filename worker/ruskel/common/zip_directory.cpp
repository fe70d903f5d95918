/*
 * Packs a folder tree into a zip archive. ZipDirectory creates the writer, has Walker add the
 * entries depth first in name order, and closes the writer once the walk has succeeded. A folder's
 * entry comes before its contents, and the root gets none, so names in the archive are relative to
 * it. The first error ends the work and gains a prefix at each stage it passes.
 */
#include "worker/ruskel/common/zip_directory.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/zip/writer.h"

namespace corvex::worker::ruskel::common {
namespace {

// The root's relative name is empty, so its child is "a" rather than "/a", and the next level
// "a/b".
std::string Join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

// The names in a folder, sorted; an error names the folder as lstat/open would.
Expected<std::vector<std::string>> ReadNames(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return Fail("open " + path + ": " + std::strerror(errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  // Saved first because closedir may overwrite errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail("readdirent " + path + ": " + std::strerror(err));
  // readdir gives names in no set order; sorting makes the entry order repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

class Walker {
 public:
  Walker(std::string root, zip::Writer* zip) : root_(std::move(root)), zip_(zip) {}

  // Visits `path` (relative name `rel`, "" for the root) and everything below it.
  Status Visit(const std::string& path, const std::string& rel) {
    struct stat st {};
    // lstat does not follow links, so a link to a folder is not taken for a folder and the walk
    // cannot loop through it.
    if (::lstat(path.c_str(), &st) != 0)
      return Fail(std::string("error walking through directory: lstat ") + path + ": " +
                  std::strerror(errno));
    bool dir = S_ISDIR(st.st_mode);
    if (!rel.empty()) {
      // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
      zip::EntryInfo info{.mode = st.st_mode & 07777, .mtime = st.st_mtime};
      if (dir) {
        if (auto s = zip_->AddDirectory(rel, info); !s)
          return Fail("failed to create writer for zip entry: " + s.error().message());
      } else if (auto s = zip_->AddFile(rel, path, info); !s) {
        const std::string& why = s.error().message();
        // The prefix is chosen by how the writer's message begins, so this depends on its wording.
        if (why.starts_with("open ")) return Fail("failed to open file: " + why);
        return Fail("failed to create writer for zip entry: " + why);
      }
    }
    if (!dir) return {};
    auto names = ReadNames(path);
    if (!names) return Fail("error walking through directory: " + names.error().message());
    for (const auto& n : *names) {
      if (auto s = Visit(path + "/" + n, Join(rel, n)); !s) return s;
    }
    return {};
  }

 private:
  std::string root_;
  // Borrowed: ZipDirectory owns the writer and keeps it alive through the walk.
  zip::Writer* zip_;
};

}  // namespace

Status ZipDirectory(const std::string& folder, const std::string& archive) {
  auto zip = zip::Writer::Create(archive);
  if (!zip) return Fail("failed to create zip file: " + zip.error().message());
  Walker walker(folder, zip->get());
  if (auto s = walker.Visit(folder, ""); !s)
    return Fail("failed to walk directory: " + s.error().message());
  // The data is read and compressed here, so a failure here is a failed copy.
  if (auto s = (*zip)->Close(); !s)
    return Fail("failed to write file to zip: " + s.error().message());
  return {};
}

}  // namespace corvex::worker::ruskel::common
