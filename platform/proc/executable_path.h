// ExecutablePath: the path of this process's executable as the system gives it.
//
// Linux names the running executable in /proc/self/exe (an absolute path, links
// resolved); when that cannot be read, the error is "cannot find executable path".
//
// Thread safety: a free function.
#pragma once

#include <string>

#include "platform/error/error.h"

namespace corvex::proc {

extern const Error kErrNoExecutablePath;  // "cannot find executable path"

Expected<std::string> ExecutablePath();

}  // namespace corvex::proc
