// LineLimiter: the rate limit for log lines that outside parties can trigger, per key (a
// peer, a message kind). Each key may write its first few lines at once, then one line per
// interval; the lines held back are counted, and the next line written for the key carries
// that count. A key left quiet earns its first lines back, one per interval.
//
//   sync::LineLimiter limiter;                     // 5 lines, then 1 a minute, per key
//   if (auto a = limiter.Admit(peer); a.write) {
//     Log(a.suppressed ? fmt::format("{} ({} suppressed)", msg, a.suppressed) : msg);
//   }
//
// The loggers build on it (chain/log's Entry::Limited, relay/common's Logger::Limited);
// code that logs calls those, not this.
//
// Memory is bounded too: the table holds at most max_keys keys. When it is full, keys that
// have earned all their lines back are forgotten (at most once per interval); a new key
// that still finds no room shares one budget with every other such key, so a party that
// makes up keys gains no more lines than one key has.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/sync/timer_service.h"

namespace corvex::sync {

class LineLimiter {
 public:
  struct Options {
    size_t burst = 5;                             // lines a key may write at once
    Duration interval = std::chrono::minutes(1);  // then one more per interval
    size_t max_keys = 256;                        // keys with a budget of their own
  };

  // What to do with one line.
  struct Admission {
    bool write = false;
    // With write: the key's lines held back since its last written line, for this line to
    // report. Zero when write is false.
    uint64_t suppressed = 0;
  };

  LineLimiter() : LineLimiter(Options()) {}
  explicit LineLimiter(Options options);
  LineLimiter(const LineLimiter&) = delete;
  LineLimiter& operator=(const LineLimiter&) = delete;

  Admission Admit(std::string_view key) { return Admit(key, Clock::now()); }
  // At a given time, for tests; times must not go backwards.
  Admission Admit(std::string_view key, TimePoint now);

  Options options() const;
  // New limits for the admissions to come; every key starts afresh under them.
  void SetOptions(Options options);
  // Keys with a budget of their own now.
  size_t keys() const;

 private:
  struct Budget {
    size_t lines;      // lines it may write now
    TimePoint earned;  // when it last earned one back, or began counting
    uint64_t suppressed = 0;
  };
  void Earn(Budget& b, TimePoint now) const;
  void Sweep(TimePoint now);

  mutable std::mutex mu_;
  Options options_;
  std::map<std::string, Budget, std::less<>> budgets_;
  Budget shared_{};  // for the keys that find the table full
  TimePoint last_sweep_;
};

}  // namespace corvex::sync
