// Where the render worker keeps its files, and how it calls the renderer.
//
// Below data.path (used as written; empty means the working folder):
//   worker_state.json          the enable flag, {"enabled":true}
//   downloads/<job id>/        a job's folder: input.blend, output.zip, output/
// The renderer is "Blender.app/Contents/MacOS/Blender" in blender.path on the makers'
// platform and "blender" in blender.path on Linux; the installer script is
// "install-blender.sh" in the folder of Ruskel's executable.
//
// A job's ID becomes a folder name only as one safe path component (letters, digits,
// ".", "_" and "-", neither "." nor ".."), so that no ID can reach outside the downloads
// folder.
//
// Thread safety: free functions.
#pragma once

#include <string>
#include <vector>

#include "platform/error/error.h"

namespace corvex::worker::ruskel::render {

inline constexpr const char* kStateFileName = "worker_state.json";
inline constexpr const char* kSceneFileName = "input.blend";
inline constexpr const char* kArchiveFileName = "output.zip";
inline constexpr const char* kInstallerScript = "install-blender.sh";
inline constexpr const char* kRenderBlender = "render_blender";

std::string StateFilePath(const std::string& data_path);
std::string GetDownloadsDir(const std::string& data_path);

bool IsSafePathComponent(const std::string& name);
// The job's folder; fails for an ID that is no safe path component.
Expected<std::string> GetDownloadDir(const std::string& data_path, const std::string& job_id);
std::string GetDownloadPath(const std::string& job_dir, const std::string& file);
std::string GetOutputDir(const std::string& job_dir);

std::string GetBlenderExecutablePath(const std::string& blender_path);
// False only when asking the file system about the renderer says it does not exist.
bool IsBlenderInstalled(const std::string& blender_path);

// The renderer's arguments: "-b", the scene, "--disable-autoexec" (a downloaded scene's
// scripts never run), "-s <start>" and "-e <end>" when given, then "-o",
// "//output/frame_#####", "-a", "-E", "CYCLES".
std::vector<std::string> BlenderArgs(const std::string& scene, const std::string& start_frame,
                                     const std::string& end_frame);

}  // namespace corvex::worker::ruskel::render
