/*
 * Builds the render worker's file paths and the renderer's argument list as plain strings; the one
 * contact with the file system is the check for an installed renderer. The path builders share
 * Join, so an empty base gives a relative path. A job's folder comes from GetDownloadDir, and that
 * result is the base GetDownloadPath and GetOutputDir expect.
 */
#include "worker/ruskel/render/layout.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace corvex::worker::ruskel::render {
namespace {

namespace fs = std::filesystem;

// An absolute name would replace dir, as the path operator / does, so a name from outside needs
// IsSafePathComponent first.
std::string Join(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : (fs::path(dir) / name).string();
}

}  // namespace

std::string StateFilePath(const std::string& data_path) { return Join(data_path, kStateFileName); }

std::string GetDownloadsDir(const std::string& data_path) { return Join(data_path, "downloads"); }

bool IsSafePathComponent(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    // Bytes of a multi-byte UTF-8 character fall outside these ranges, and the locale has no
    // influence.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Expected<std::string> GetDownloadDir(const std::string& data_path, const std::string& job_id) {
  if (!IsSafePathComponent(job_id)) return Fail("job id " + job_id + " is not a safe folder name");
  return Join(GetDownloadsDir(data_path), job_id);
}

std::string GetDownloadPath(const std::string& job_dir, const std::string& file) {
  return Join(job_dir, file);
}

std::string GetOutputDir(const std::string& job_dir) { return Join(job_dir, "output"); }

std::string GetBlenderExecutablePath(const std::string& blender_path) {
#if defined(__APPLE__)
  std::string path = Join(blender_path, "Blender.app/Contents/MacOS/Blender");
#else
  std::string path = Join(blender_path, "blender");
#endif
  // A bare name would be looked up on PATH when run; the renderer is the one here.
  if (path.find('/') == std::string::npos) path = "./" + path;
  return path;
}

bool IsBlenderInstalled(const std::string& blender_path) {
  struct stat st {};
  if (::stat(GetBlenderExecutablePath(blender_path).c_str(), &st) == 0) return true;
  // Other errors, such as EACCES on a parent folder, count as installed because the file may still
  // exist.
  return errno != ENOENT;
}

std::vector<std::string> BlenderArgs(const std::string& scene, const std::string& start_frame,
                                     const std::string& end_frame) {
  std::vector<std::string> args = {"-b", scene, "--disable-autoexec"};
  if (!start_frame.empty()) {
    args.push_back("-s");
    args.push_back(start_frame);
  }
  if (!end_frame.empty()) {
    args.push_back("-e");
    args.push_back(end_frame);
  }
  // Blender reads a leading "//" as the scene file's folder, so frames land in the folder
  // GetOutputDir names.
  for (const char* a : {"-o", "//output/frame_#####", "-a", "-E", "CYCLES"}) args.push_back(a);
  return args;
}

}  // namespace corvex::worker::ruskel::render
