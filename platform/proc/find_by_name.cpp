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

// Empty when the file cannot be read (the process may have ended meanwhile).
std::string ReadSmallFile(const std::filesystem::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string data;
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return data;
  } catch (const std::exception&) {
    return {};
  }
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
  // Processes come and go while the folder is read: every step takes an error code rather
  // than throwing (the range-for's increment would throw when an entry vanishes mid-read).
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    std::string name = entry.path().filename().string();
    if (!AllDigits(name) || name.size() > 9) continue;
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
