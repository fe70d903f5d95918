// The texts the start command prints: the welcome and exit banners and the first-start
// countdown.
//
// Banner layout: two empty lines, a 63-character border (a space, 61 characters
// alternating "=" and "-" from "=" to "=", a space), six art lines 63 wide between " *"
// and "* ", the border again, two empty lines; the welcome banner then adds the version
// lines and one empty line.
//
// Thread safety: pure functions; Countdown writes to standard output.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace corvex::shell {

std::string Border();
std::string WelcomeBanner();
std::string ExitBanner();

// "\rLaunching Corvex to da moon: n..." for n from 10 down to 0, each followed by
// `sleep` (one second in the program), then two line feeds.
void Countdown(const std::function<void()>& sleep);

}  // namespace corvex::shell
