/*
 * Builds the start command's banner texts as strings and prints the launch countdown. Both banners
 * pass their art through Framed, which puts Border above and below it; only Countdown writes
 * output itself.
 */
#include "shell/banners.h"

#include <fmt/format.h>

#include <cstdio>
#include <thread>

#include "chain/rpc/service/version.h"

namespace corvex::shell {

namespace {

constexpr const char* kHelloArt[] = {
    " *                                                           * ",
    " *# # ### #   #   ###  ##  # # # ##  ### ##   ##  ### ##  ###* ",
    " *### ##  #   #   # #  # # # ### ### ### ##   # # # # # # ## * ",
    " *# # ### ### ### ###  # # # # # ##  # # # #  # # ### ##  ###* ",
    " *                                                           * ",
    " *                     Hello Nimbar Node                     * ",
};

constexpr const char* kByeArt[] = {
    " *                                                           * ",
    " *    ##  # # ###  ##  # # # ##  ### ##   ##  ### ##  ###    * ",
    " *    ###  #  ##   # # # ### ### ### ##   # # # # # # ##     * ",
    " *    ##   #  ###  # # # # # ##  # # # #  # # ### ##  ###    * ",
    " *                                                           * ",
    " *                      Bye Nimbar Node                      * ",
};

// Taking the array by reference keeps its length N in the type, which the range loop needs; a
// plain pointer would lose it.
template <size_t N>
std::string Framed(const char* const (&art)[N]) {
  std::string s = "\n\n" + Border() + "\n";
  for (const char* line : art) s += std::string(line) + "\n";
  s += Border() + "\n\n\n";
  return s;
}

}  // namespace

std::string Border() {
  std::string s = " ";
  // 61 is odd, so the run both starts and ends with "="; the two spaces bring the width to 63.
  for (int i = 0; i < 61; ++i) s += (i % 2 == 0) ? '=' : '-';
  return s + " ";
}

std::string WelcomeBanner() {
  return Framed(kHelloArt) +
         fmt::format("Version {}, GitHash {}\nBuilt at {}\n", rpc::service::kVersion,
                     rpc::service::BuildGitHash(), rpc::service::BuildTimestamp()) +
         "\n";
}

std::string ExitBanner() { return Framed(kByeArt); }

void Countdown(const std::function<void()>& sleep) {
  // Counts 10 to 0 inclusive, so sleep runs 11 times, the last after "0...".
  for (int n = 10; n >= 0; --n) {
    std::printf("\rLaunching Corvex to da moon: %d...", n);
    // The text has no line feed, so without the flush a buffered stdout could hold it back during
    // the sleep.
    std::fflush(stdout);
    sleep();
  }
  std::printf("\n\n");
  std::fflush(stdout);
}

}  // namespace corvex::shell
