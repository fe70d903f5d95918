// Output: where a logger writes its lines.
//
// Each Write is one whole line, written at once, so lines of different loggers that
// share standard error never interleave within a line. IsTerminal tells the formatter
// whether colours and the terminal layout suit the output.
//
// Thread safety: Write may be called from any thread (loggers also serialise their own).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace corvex::log {

class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view line) = 0;
  virtual bool IsTerminal() const = 0;
};

// A file descriptor the output does not own (standard error, a file, a terminal).
class FdOutput : public Output {
 public:
  explicit FdOutput(int fd);
  void Write(std::string_view line) override;
  // Asked of the descriptor each time: a descriptor may be redirected after start.
  bool IsTerminal() const override;

 private:
  int fd_;
};

// Lines kept in memory, for callers that show or inspect them.
class StringOutput : public Output {
 public:
  explicit StringOutput(bool terminal = false) : terminal_(terminal) {}
  void Write(std::string_view line) override;
  bool IsTerminal() const override { return terminal_; }
  std::string Contents() const;
  void Clear();

 private:
  bool terminal_;
  mutable std::mutex mu_;
  std::string data_;
};

// The process's standard error.
std::shared_ptr<Output> Stderr();

}  // namespace corvex::log
