// Console routines of the programs' command lines: the password prompt, one line of
// standard input, and the error exit.
//
// GetPassword reads the password in one of three ways, none of which puts it on a
// command line or in the environment, where the process list would show it:
//   - from the descriptor set by SetPasswordFd (a program started by another one hands
//     it over on a pipe of its own; "--password-fd 3"), one line, no prompt;
//   - else, when standard input is a terminal, after writing the prompt to standard
//     output, one line read with the terminal's echo off;
//   - else one line of standard input (a pipe: `printf 'pw\n' | ombrel start`), no prompt.
// The password is the line without its line end ("\n" or "\r\n"): spaces around it are
// part of it, on a terminal and on a pipe alike. The end of input before a line feed is a
// failure, whatever was read.
//
// Reads of standard input share one buffered reader of 4096 bytes, made on first use and
// kept for the life of the process, so two prompts read two lines of one pipe.
//
// Thread safety: the prompt and the line readers serialise on one lock; call them from
// one thread at a time in any case, since a terminal has one user.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/eof.h"
#include "platform/error/error.h"

namespace corvex::console {

inline const corvex::Error& kErrEndOfInput = corvex::kErrEof;  // "EOF"

// A buffered reader of lines over a descriptor it does not own.
class LineReader {
 public:
  explicit LineReader(int fd, size_t buffer_size = 4096);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  // The next line, white space around it removed; kErrEndOfInput when the input ends
  // before a line feed.
  Expected<std::string> ReadLine();
  // The next line without its line end ("\n" or "\r\n") and nothing else removed.
  Expected<std::string> ReadRawLine();

 private:
  int fd_;
  std::string buf_;
  size_t begin_ = 0, end_ = 0;
};

// `s` without the white space around it: how earlier versions of the programs read every
// password, so the form under which keys made then were stored.
std::string TrimSpace(std::string_view s);

// Whether standard input is a terminal device.
bool InputIsTty();
// One line through the shared standard-input reader, white space around it removed.
Expected<std::string> StdinLine();

// Passwords come from `fd` from now on (not owned; it stays open). -1 goes back to
// standard input.
void SetPasswordFd(int fd);
// Whether GetPassword will prompt on a terminal (no descriptor set, standard input a tty).
bool PasswordIsInteractive();
Expected<std::string> GetPassword(std::string_view prompt);

// The terminal prompt itself: turns the echo of the terminal `tty_fd` off, then writes
// `prompt` to `out_fd`, reads a line (without its line end, nothing else removed),
// restores the terminal and ends the output line. A signal that ends the process while
// the echo is off (SIGINT, SIGTERM, SIGHUP, SIGQUIT) restores the terminal first and then
// takes its course.
Expected<std::string> ReadPasswordFromTerminal(int tty_fd, int out_fd, std::string_view prompt);

// Writes the text to standard output (not standard error) and ends the process with
// status 1.
[[noreturn]] void ErrorExit(std::string_view text);
template <class... A>
[[noreturn]] void Error(fmt::format_string<A...> format, A&&... args) {
  ErrorExit(fmt::format(format, std::forward<A>(args)...));
}

}  // namespace corvex::console
