/*
 * Converts between levels and their words through one table, and picks the level that loggers
 * start with. Both directions read the same rows, so a word that LevelWord returns is parsed back
 * to the same level.
 */
#include "relay/common/level.h"

#include <fmt/format.h>

#include <array>
#include <cctype>

namespace corvex::relay::common {

namespace {

struct Words {
  Level level;
  std::string_view lower, upper;
};
constexpr std::array<Words, 7> kWords{{{Level::kDebug, "debug", "DEBUG"},
                                       {Level::kInfo, "info", "INFO"},
                                       {Level::kWarn, "warn", "WARN"},
                                       {Level::kError, "error", "ERROR"},
                                       {Level::kDPanic, "dpanic", "DPANIC"},
                                       {Level::kPanic, "panic", "PANIC"},
                                       {Level::kFatal, "fatal", "FATAL"}}};

// The table is indexed by level plus one: kDebug (-1) is row 0 and kFatal (5) is row 6. Rows must
// stay in enum order, and a value outside the enum would read past the table.
const Words& Find(Level l) { return kWords[static_cast<size_t>(static_cast<int>(l) + 1)]; }

}  // namespace

std::string_view LevelWord(Level l) { return Find(l).lower; }
std::string_view LevelWordUpper(Level l) { return Find(l).upper; }

std::optional<Level> ParseLevel(std::string_view word) {
  if (word.empty()) return Level::kInfo;
  for (const auto& w : kWords) {
    if (w.lower.size() != word.size()) continue;
    bool same = true;
    for (size_t i = 0; i < word.size() && same; i++) {
      same = std::tolower(static_cast<unsigned char>(word[i])) == w.lower[i];
    }
    if (same) return w.level;
  }
  return std::nullopt;
}

Level StartupLevel(const char* ipfs_logging, std::string* complaint) {
  // This test must come before ParseLevel, which would turn an empty word into info instead of
  // error.
  if (ipfs_logging == nullptr || *ipfs_logging == '\0') return Level::kError;
  if (auto l = ParseLevel(ipfs_logging)) return *l;
  if (complaint) {
    *complaint =
        fmt::format("error setting log levels: unrecognized level: \"{}\"\n", ipfs_logging);
  }
  return Level::kInfo;
}

}  // namespace corvex::relay::common
