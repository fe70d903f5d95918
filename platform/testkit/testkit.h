// Small helpers shared by the test binaries: temporary folders, the paths of the
// repository and of the public test vectors, and running outside programs (ffmpeg, node).
// Test code only; nothing in a program links this.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace corvex::testkit {

// A fresh folder under the system's temporary directory, removed with its contents
// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the life of the object,
// then puts back what was there before. Tests that set variables run on one thread.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// <repository>/rel
std::filesystem::path SourcePath(const std::string& rel);
// <repository>/tests/vectors/rel: the public test vectors, copied into the repository.
std::filesystem::path VectorPath(const std::string& rel);
std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& data);
// The permission bits of p (mode & 07777), following links; 0 when p is absent.
unsigned FileMode(const std::filesystem::path& p);

struct CommandResult {
  int exit_code = -1;  // -1 when the program could not be run or was killed by a signal
  std::string output;  // standard output (and standard error when merged)
};
// Runs `argv` (no shell), feeding `input` on standard input, and collects its output.
// Standard error is merged into the output when merge_stderr is set, else passed through.
CommandResult Run(const std::vector<std::string>& argv, const std::string& input = "",
                  bool merge_stderr = false);
// Whether a program is on PATH.
bool HaveProgram(const std::string& name);
// Whether the interop peers (tests/interop/node_modules) are installed and node runs.
bool HaveInterop();
// Runs `node tests/interop/<script> args...` with the interop folder as working directory.
CommandResult RunNode(const std::string& script, const std::vector<std::string>& args = {},
                      const std::string& input = "");

// Whether process `pid` has a handler installed for `sig` (its SigCgt mask in /proc): a
// program that subscribes to an interrupt only late in its start-up ends by the signal's
// default action before that, so a test that means to interrupt it gracefully waits for
// this first. False when the process is gone.
bool CatchesSignal(int pid, int sig);

// Hex helpers for tables of bytes.
std::string ToHex(const std::string& bytes);
std::string FromHex(const std::string& hex);  // aborts the test binary on bad hex
std::vector<uint8_t> HexToBytes(const std::string& hex);
std::string BytesToHex(std::span<const uint8_t> bytes);

// Polls `cond` every 10 ms for up to `limit`; whether it held. Only for state that has
// no event to wait on (a table filled by another thread, a peer's view of a connection).
template <class F>
bool Eventually(F&& cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace corvex::testkit
