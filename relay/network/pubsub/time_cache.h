// TimeCache: the set of message IDs an engine has admitted, each kept for a fixed span
// after it was added.
//
// Expiry happens only on Add: before inserting, Add removes entries from the oldest on
// while they are older than the span, and stops at the first younger one. Has never
// removes anything, so an old ID stays present until a later Add sweeps it; peers that
// resend a message late are still answered "seen" until the cache moves on.
//
// The clock is injected so tests can step through the span without waiting.
//
// Thread safety: every method may be called from any thread (one mutex, held for one
// lookup or one sweep-and-insert).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

#include "platform/sync/timer_service.h"

namespace corvex::relay::network::pubsub {

// How long admitted message IDs are remembered.
inline constexpr std::chrono::seconds TimeCacheDuration{120};

using NowFunction = std::function<sync::TimePoint()>;

class TimeCache {
 public:
  // `now` defaults to the steady clock.
  explicit TimeCache(sync::Duration span, NowFunction now = {});
  TimeCache(const TimeCache&) = delete;
  TimeCache& operator=(const TimeCache&) = delete;

  bool Has(const std::string& id) const;
  // false when the ID is already present; otherwise sweeps, inserts and returns true.
  bool Add(const std::string& id);
  size_t Size() const;

 private:
  struct Entry {
    std::string id;
    sync::TimePoint added;
  };
  const sync::Duration span_;
  NowFunction now_;
  mutable std::mutex mu_;
  std::deque<Entry> order_;  // oldest first
  std::unordered_set<std::string> ids_;
};

}  // namespace corvex::relay::network::pubsub
