// Fatal: ends the process on a broken invariant or a use that no valid caller makes.
// The message goes to standard error; nothing is unwound.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace corvex {

[[noreturn]] inline void Fatal(std::string_view message) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace corvex
