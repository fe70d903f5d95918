#include "platform/testkit/pids_cgroup.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace corvex::testkit {
namespace fs = std::filesystem;

namespace {

constexpr const char* kPrefix = "cvxt-pids-";  // cvxt-pids-<pid>-<n>
constexpr const char* kV1Root = "/sys/fs/cgroup/pids";

// Writes `text` to a cgroup file in one write, as the kernel wants it.
bool WriteCgroupFile(const fs::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// The file's text; empty when it cannot be read.
std::string ReadCgroupFile(const fs::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The cgroup2 mount points, from /proc/self/mounts.
std::vector<fs::path> Cgroup2Mounts() {
  std::vector<fs::path> out;
  std::ifstream mounts("/proc/self/mounts");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string device, point, type;
    fields >> device >> point >> type;
    if (type == "cgroup2") out.emplace_back(point);
  }
  return out;
}

// The root to make groups under, with the pids controller on for its children, or why
// there is none.
struct Root {
  fs::path path;
  std::string why_not;
};

Root FindRoot() {
  std::error_code ec;
  if (fs::exists(fs::path(kV1Root) / "cgroup.procs", ec)) return {kV1Root, ""};
  for (const auto& m : Cgroup2Mounts()) {
    std::string controllers = ReadCgroupFile(m / "cgroup.controllers");
    if (controllers.find("pids") == std::string::npos) continue;
    // A child of the root has the controller only when the root hands it down.
    if (ReadCgroupFile(m / "cgroup.subtree_control").find("pids") == std::string::npos &&
        !WriteCgroupFile(m / "cgroup.subtree_control", "+pids")) {
      return {"",
              "cannot enable the pids controller in " + (m / "cgroup.subtree_control").string()};
    }
    return {m, ""};
  }
  return {"", "no pids cgroup controller is mounted (neither " + std::string(kV1Root) +
                  " nor a cgroup2 hierarchy with pids)"};
}

// Groups named by a test process that is gone (killed before its destructors ran).
void RemoveLeftovers(const fs::path& root) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    std::string n = e.path().filename().string();
    if (n.rfind(kPrefix, 0) != 0) continue;
    pid_t pid = static_cast<pid_t>(std::atol(n.c_str() + std::char_traits<char>::length(kPrefix)));
    if (pid <= 0 || pid == getpid()) continue;
    if (kill(pid, 0) == 0 || errno == EPERM) continue;
    fs::remove(e.path(), ec);  // rmdir: fails harmlessly while a process is still inside
  }
}

const Root& TheRoot() {
  static const Root root = FindRoot();
  return root;
}

fs::path NewGroup(std::string* why_not) {
  static std::atomic<int> counter{0};
  const Root& root = TheRoot();
  if (root.path.empty()) {
    *why_not = root.why_not;
    return {};
  }
  RemoveLeftovers(root.path);
  fs::path p = root.path / (kPrefix + std::to_string(getpid()) + "-" + std::to_string(counter++));
  std::error_code ec;
  if (!fs::create_directory(p, ec)) {
    *why_not = "cannot make " + p.string() + ": " + ec.message();
    return {};
  }
  if (!fs::exists(p / "pids.max", ec)) {
    fs::remove(p, ec);
    *why_not = p.string() + " has no pids.max";
    return {};
  }
  return p;
}

}  // namespace

std::optional<std::string> PidsCgroupUnavailable() {
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    if (geteuid() != 0) return "pids cgroups need root";
    std::string why_not;
    fs::path probe = NewGroup(&why_not);
    if (probe.empty()) return why_not;
    std::error_code ec;
    fs::remove(probe, ec);
    return std::nullopt;
  }();
  return why;
}

PidsCgroup::PidsCgroup() : root_(TheRoot().path) {
  std::string why_not;
  path_ = NewGroup(&why_not);
  if (path_.empty()) {
    std::fprintf(stderr, "pids cgroup: %s\n", why_not.c_str());
    std::fflush(stderr);
    std::abort();
  }
}

PidsCgroup::~PidsCgroup() {
  // What is still inside goes back to the root, so that the group can go.
  std::istringstream procs(ReadCgroupFile(path_ / "cgroup.procs"));
  for (std::string pid; std::getline(procs, pid);) {
    if (!pid.empty()) WriteCgroupFile(root_ / "cgroup.procs", pid);
  }
  std::error_code ec;
  fs::remove(path_, ec);
}

bool PidsCgroup::Add(pid_t pid) {
  return WriteCgroupFile(path_ / "cgroup.procs", std::to_string(pid));
}

std::optional<size_t> PidsCgroup::Current() const {
  std::string text = ReadCgroupFile(path_ / "pids.current");
  if (text.empty()) return std::nullopt;
  return static_cast<size_t>(std::stoul(text));
}

bool PidsCgroup::Limit(std::optional<size_t> max) {
  return WriteCgroupFile(path_ / "pids.max", max ? std::to_string(*max) : "max");
}

}  // namespace corvex::testkit
