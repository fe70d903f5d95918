/*
 * Runs outside programs and answers where the running executable lies. ExecuteCommandBlocking
 * folds a failed start, a failed wait and a bad exit into one error that is logged once.
 * SetExecutablePath and GetCurrentExeDir share one mutex-guarded record, so the recording has to
 * come first for the answer to rest on the real start path.
 */
#include "worker/ruskel/common/exec.h"

#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/proc/process.h"
#include "worker/ruskel/common/logger.h"

namespace corvex::worker::ruskel::common {
namespace {

namespace fs = std::filesystem;

struct StartPath {
  std::mutex mu;
  std::optional<std::string> argv0;
  std::string cwd;
};
StartPath& Recorded() {
  static StartPath* p = new StartPath;
  return *p;
}

}  // namespace

Status ExecuteCommandBlocking(const std::string& program, const std::vector<std::string>& args) {
  // Serves the log alone: the child gets its arguments as separate argv elements, so one holding
  // blanks stays whole there.
  std::string line = program;
  for (const auto& a : args) line += " " + a;
  proc::Spec spec;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  Error err;
  auto child = proc::Process::Start(spec);
  if (!child) {
    err = child.error();
  } else {
    auto status = child->Wait();
    if (!status) {
      err = status.error();
    } else if (!status->ok()) {
      err = Error(status->Describe());
    }
  }
  if (err) {
    Logger().Errorf("Failed to execute command: {}, err: {}", line, err.message());
    return Fail(err);
  }
  return {};
}

Command ArchCommand(const std::string& program, const std::vector<std::string>& args) {
#if defined(__APPLE__)
  Command c{"/usr/bin/arch", {"-arch", "x86_64", program}};
  c.args.insert(c.args.end(), args.begin(), args.end());
  return c;
#else
  return {program, args};
#endif
}

void SetExecutablePath(const std::string& argv0) {
  auto& r = Recorded();
  std::lock_guard lock(r.mu);
  std::error_code ec;
  // Taken now because a later change of working folder would alter what a relative argv0 means.
  r.cwd = fs::current_path(ec).string();
  r.argv0 = argv0;
}

std::string GetCurrentExeDir() {
  auto& r = Recorded();
  std::string path, cwd;
  {
    std::lock_guard lock(r.mu);
    if (r.argv0) {
      path = *r.argv0;
      cwd = r.cwd;
    }
  }
  if (path.empty()) {
    log::Standard().Error("cannot find executable path");
    std::error_code ec;
    cwd = fs::current_path(ec).string();
    if (ec) Logger().Fatalf("{}", ec.message());
  }
  fs::path p(path);
  if (p.is_relative()) {
    std::string rel = path;
    if (rel.starts_with("./")) rel.erase(0, 2);
    // Started as "./bin/tool" in /srv, p is /srv/bin/tool and the answer /srv/bin; with no path, p
    // is the working folder itself.
    p = rel.empty() ? fs::path(cwd) : fs::path(cwd) / rel;
  }
  return p.lexically_normal().parent_path().string();
}

}  // namespace corvex::worker::ruskel::common
