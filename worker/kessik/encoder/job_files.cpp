/*
 * Builds the paths of a job's files from the data path and the job ID, and decides which IDs may
 * be used that way; the path functions check nothing themselves, so an ID has to pass IsSafeJobId
 * first.
 */
#include "worker/kessik/encoder/job_files.h"

#include <filesystem>

namespace corvex::worker::kessik::encoder {
namespace {

std::string Join(const std::string& a, const std::string& b, const std::string& c = {}) {
  std::filesystem::path p(a);
  p /= b;
  if (!c.empty()) p /= c;
  // The path is tidied as text, without a look at the disk: "data", "Upload" and "../../x" give
  // "x", outside the data folder.
  return p.lexically_normal().string();
}

}  // namespace

bool IsSafeJobId(std::string_view id) {
  // Both dot names consist of allowed characters, so the loop below would let them through.
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string UploadFolder(const std::string& data_path, const std::string& job_id) {
  return Join(data_path, "Upload", job_id);
}

std::string DownloadFolder(const std::string& data_path) { return Join(data_path, "Download"); }

std::string DownloadFilePath(const std::string& data_path, const std::string& job_id) {
  return Join(data_path, "Download", job_id);
}

}  // namespace corvex::worker::kessik::encoder
