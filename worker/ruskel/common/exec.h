// Running outside programs for the render worker, and where Ruskel's own executable lies.
//
// ExecuteCommandBlocking runs `program` with `args` on Ruskel's own standard output and
// error, environment and working folder, and waits for it. A start failure or an exit
// status other than 0 is the error, logged first at error level as
// "Failed to execute command: <program and args joined by blanks>, err: <error>".
//
// ArchCommand is the command line that runs an x86-64 program on the makers' platform,
// "/usr/bin/arch -arch x86_64 <program> <args>"; on Linux the program runs as it is,
// since the native build needs no translation (and Linux's arch takes no "-arch").
//
// GetCurrentExeDir is the absolute folder of the path Ruskel was started by, as
// SetExecutablePath recorded it at start: a relative path, a bare name among them, is
// joined to the working folder of that moment (after a leading "./" is dropped); symbolic
// links are not resolved. Without a recorded path it logs "cannot find executable path"
// and answers the parent of the working folder.
//
// Thread safety: SetExecutablePath once at start, before other threads; the rest from any
// thread.
#pragma once

#include <string>
#include <vector>

#include "platform/error/error.h"

namespace corvex::worker::ruskel::common {

Status ExecuteCommandBlocking(const std::string& program, const std::vector<std::string>& args);

struct Command {
  std::string program;
  std::vector<std::string> args;
};
Command ArchCommand(const std::string& program, const std::vector<std::string>& args);

void SetExecutablePath(const std::string& argv0);
std::string GetCurrentExeDir();

}  // namespace corvex::worker::ruskel::common
