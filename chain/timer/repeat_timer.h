// RepeatTimer: delivers the current time on Ch() every period until stopped.
//
// Ch() is a rendezvous channel: a tick reaches the owner only while the owner waits on
// it, and ticks that come while nobody waits are dropped (the clock keeps at most one
// pending), so a slow owner never finds a backlog. A forwarder thread of the timer's own
// moves ticks from the clock to Ch(). The first tick comes one period after construction
// or Reset.
//
// Thread safety: Reset and Stop may be called from any thread. After Stop returns,
// nothing more is sent on Ch(), and Stop never waits on the owner, even one that has
// stopped receiving. Destroying the timer stops it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/sync/chan.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"
#include "platform/sync/timer.h"

namespace corvex::timer {

class RepeatTimer {
 public:
  // `period` must be positive. The timer is running on return.
  RepeatTimer(std::string name, sync::Duration period);
  ~RepeatTimer();
  RepeatTimer(const RepeatTimer&) = delete;
  RepeatTimer& operator=(const RepeatTimer&) = delete;

  sync::Chan<sync::TimePoint>& Ch() { return ch_; }
  const std::string& name() const { return name_; }

  // Stops the timer if running and starts it again: the next tick comes one full period
  // from now.
  void Reset();
  // Whether it was running; a second Stop answers false.
  bool Stop();

 private:
  void StartLocked();  // mtx_ held

  sync::Chan<sync::TimePoint> ch_{0};
  std::mutex mtx_;
  const std::string name_;
  const sync::Duration dur_;
  std::unique_ptr<sync::Ticker> ticker_;  // null while stopped
  sync::CancelFunc quit_;                 // ends the current forwarder
  sync::TaskGroup forwarder_;             // the current forwarder, a task
};

}  // namespace corvex::timer
