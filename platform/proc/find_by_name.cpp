// The Linux answer to looking processes up by program name: /proc/<pid>/comm holds the
// name the system keeps (at most 15 characters), /proc/<pid>/cmdline the argument list
// whose first entry names the executable as it was started.
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/proc/process.h"

namespace corvex::proc {

namespace {

std::string ReadSmallFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string data;
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return data;
}

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

std::vector<pid_t> FindByName(std::string_view program) {
  std::vector<pid_t> found;
  if (program.empty()) return found;
  const pid_t self = getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    if (!AllDigits(name)) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == self) continue;
    std::string comm = ReadSmallFile(entry.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    std::string cmdline = ReadSmallFile(entry.path() / "cmdline");
    std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    std::string exe_name = std::filesystem::path(argv0).filename().string();
    // comm is cut at 15 characters, so a longer program name matches its first 15 only
    // when the argument list (unreadable for some processes) does not say otherwise.
    bool match =
        exe_name == program ||
        (exe_name.empty() && comm == program.substr(0, std::min<size_t>(15, program.size()))) ||
        (comm == program);
    if (match) found.push_back(pid);
  }
  return found;
}

}  // namespace corvex::proc
