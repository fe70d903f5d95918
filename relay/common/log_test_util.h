// CapturedLog: collects the console lines and the hooked entries of the named loggers for
// the life of the object, then puts standard error and no hook back.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "relay/common/logger.h"

namespace corvex::relay::common::testutil {

struct HookedEntry {
  Level level;
  std::string logger, message;
};

class CapturedLog {
 public:
  CapturedLog() {
    SetConsoleEnabled(true);
    SetConsoleWriter([this](std::string_view line) {
      std::lock_guard lock(mu_);
      console.emplace_back(line);
    });
    SetEntryHook([this](const Entry& e) {
      std::lock_guard lock(mu_);
      entries.push_back({e.level, std::string(e.logger), std::string(e.message)});
    });
  }
  ~CapturedLog() {
    SetConsoleWriter({});
    SetEntryHook({});
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.message);
    return out;
  }

  std::mutex mu_;
  std::vector<std::string> console;
  std::vector<HookedEntry> entries;
};

}  // namespace corvex::relay::common::testutil
