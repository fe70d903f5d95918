#include "platform/sync/line_limiter.h"

#include <algorithm>

namespace corvex::sync {

LineLimiter::LineLimiter(Options options) { SetOptions(options); }

LineLimiter::Options LineLimiter::options() const {
  std::lock_guard lock(mu_);
  return options_;
}

void LineLimiter::SetOptions(Options options) {
  std::lock_guard lock(mu_);
  options_ = {std::max<size_t>(options.burst, 1), std::max(options.interval, Duration(1)),
              options.max_keys};
  budgets_.clear();
  shared_ = {options_.burst, TimePoint(), 0};
  last_sweep_ = TimePoint::min();
}

void LineLimiter::Earn(Budget& b, TimePoint now) const {
  if (b.lines >= options_.burst) {
    b.earned = now;  // full: the next line written starts the count afresh
    return;
  }
  if (now <= b.earned) return;
  auto periods = static_cast<uint64_t>((now - b.earned) / options_.interval);
  if (periods == 0) return;
  if (periods >= options_.burst - b.lines) {
    b.lines = options_.burst;
    b.earned = now;
  } else {
    b.lines += static_cast<size_t>(periods);
    b.earned += options_.interval * static_cast<Duration::rep>(periods);
  }
}

void LineLimiter::Sweep(TimePoint now) {
  if (last_sweep_ != TimePoint::min() && now - last_sweep_ < options_.interval) return;
  last_sweep_ = now;
  // A key that has earned all its lines back behaves as a new one; what it still had to
  // report goes with it.
  for (auto it = budgets_.begin(); it != budgets_.end();) {
    Earn(it->second, now);
    it = it->second.lines >= options_.burst ? budgets_.erase(it) : std::next(it);
  }
}

LineLimiter::Admission LineLimiter::Admit(std::string_view key, TimePoint now) {
  std::lock_guard lock(mu_);
  Budget* b;
  if (auto it = budgets_.find(key); it != budgets_.end()) {
    b = &it->second;
  } else {
    if (budgets_.size() >= options_.max_keys) Sweep(now);
    if (budgets_.size() < options_.max_keys) {
      b = &budgets_.emplace(std::string(key), Budget{options_.burst, now, 0}).first->second;
    } else {
      b = &shared_;
    }
  }
  Earn(*b, now);
  if (b->lines == 0) {
    b->suppressed++;
    return {};
  }
  b->lines--;
  Admission a{true, b->suppressed};
  b->suppressed = 0;
  return a;
}

size_t LineLimiter::keys() const {
  std::lock_guard lock(mu_);
  return budgets_.size();
}

}  // namespace corvex::sync
