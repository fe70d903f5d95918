/*
 * Supports tests with temporary folders, file access, child programs, hex conversion and scoped
 * environment variables. Program checks and Node scripts go through one runner, which feeds input
 * from a helper thread while the caller drains the output, then reaps the child. Failures surface
 * differently: file reads and writes throw, bad hex aborts, and the runner reports through its
 * exit code.
 */
#include "platform/testkit/testkit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/text/hex.h"

namespace corvex::testkit {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  std::mt19937_64 rng(rd());
  for (;;) {
    path_ = fs::temp_directory_path() / ("corvex-test-" + std::to_string(rng()));
    std::error_code ec;
    // True only when this call made the folder; a name already taken gives false and another is
    // drawn, so the destructor never empties a folder that was there before.
    if (fs::create_directory(path_, ec)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path SourcePath(const std::string& rel) { return fs::path(CORVEX_SOURCE_DIR) / rel; }
fs::path VectorPath(const std::string& rel) {
  return fs::path(CORVEX_SOURCE_DIR) / "tests" / "vectors" / rel;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

CommandResult Run(const std::vector<std::string>& argv, const std::string& input,
                  bool merge_stderr) {
  CommandResult res;
  int in_pipe[2], out_pipe[2];
  // Close-on-exec drops the child's original pipe ends, while the dup2 copies stay open. Without
  // it the child would hold the write end of its own input and never see end of file.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return res;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return res;
  }
  // Made before the fork: the child of a process with other threads allocates nothing
  // until exec (a lock another thread held at the fork would never be released).
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return res;
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    if (merge_stderr) dup2(out_pipe[1], 2);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent. The caller sees a
    // failed exec as exit code 127.
    _exit(127);
  }
  close(in_pipe[0]);
  // While the parent held this write end, the read loop below would never reach end of file.
  close(out_pipe[1]);
  // Pipes hold a limited amount, so writing all the input first could block both sides, each on a
  // full pipe. Capturing input by reference works because the thread is joined before returning.
  std::thread writer([fd = in_pipe[1], &input] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = write(fd, input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(fd);
  });
  char buf[65536];
  for (;;) {
    ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    res.output.append(buf, static_cast<size_t>(n));
  }
  close(out_pipe[0]);
  writer.join();
  int status = 0;
  waitpid(pid, &status, 0);
  res.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

unsigned FileMode(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool HaveProgram(const std::string& name) {
  return Run({"sh", "-c", "command -v " + name + " >/dev/null 2>&1"}).exit_code == 0;
}

bool HaveInterop() {
  static const bool have =
      HaveProgram("node") && fs::is_directory(SourcePath("tests/interop/node_modules"));
  return have;
}

CommandResult RunNode(const std::string& script, const std::vector<std::string>& args,
                      const std::string& input) {
  std::vector<std::string> argv{"node", SourcePath("tests/interop/" + script).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, input);
}

std::string ToHex(const std::string& bytes) { return text::HexEncode(bytes); }

std::string FromHex(const std::string& hex) {
  std::string_view digits = hex;
  // Drops one lowercase prefix: "0x0aff" gives the two bytes 0a and ff.
  if (digits.starts_with("0x")) digits.remove_prefix(2);
  auto bytes = text::HexDecode(digits);
  if (!bytes) {
    std::fprintf(stderr, "FromHex: not an even number of hex digits: %s\n", hex.c_str());
    std::abort();
  }
  return std::string(bytes->begin(), bytes->end());
}

std::vector<uint8_t> HexToBytes(const std::string& hex) {
  std::string s = FromHex(hex);
  return {s.begin(), s.end()};
}

std::string BytesToHex(std::span<const uint8_t> bytes) { return text::HexEncode(bytes); }

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, since setenv may invalidate the pointer from getenv. A variable that
  // was unset leaves previous_ without a value, unlike one set to an empty string, and the
  // destructor then unsets it.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

bool CatchesSignal(int pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    // Signal n is bit n - 1: SIGTERM, 15, is bit 14, so a mask of 4000 hex gives true. The shift
    // needs sig between 1 and 64.
    return (mask >> (sig - 1)) & 1;
  }
  return false;
}

}  // namespace corvex::testkit
