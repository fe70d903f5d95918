// Meter: counts events and their 1-, 5- and 15-minute and mean rates.
//
// Mark changes the count and the mean rate at once; the three moving averages move only
// when the meter arbiter ticks them, every 5 seconds. One arbiter thread per process
// ticks every running meter: it starts with the first meter made while metrics are on
// and runs for the life of the process. Stop takes the meter off the arbiter; a stopped
// meter ignores Mark. A MeterSnapshot is frozen (Mark throws std::logic_error); NilMeter
// does nothing.
//
// Thread safety: every method may be called from any thread. Mark, the tick and Stop
// take the meter's write lock, the readers its read lock; the arbiter's lock is always
// taken before a meter's.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "chain/metrics/ewma.h"
#include "platform/sync/timer_service.h"

namespace corvex::metrics {

class Registry;

class Meter {
 public:
  virtual ~Meter() = default;
  virtual int64_t Count() const = 0;
  virtual void Mark(int64_t n) = 0;
  virtual double Rate1() const = 0;
  virtual double Rate15() const = 0;
  virtual double Rate5() const = 0;
  virtual double RateMean() const = 0;
  virtual std::shared_ptr<Meter> Snapshot() const = 0;
  virtual void Stop() = 0;
};

class MeterSnapshot final : public Meter {
 public:
  MeterSnapshot() = default;
  MeterSnapshot(int64_t count, double r1, double r5, double r15, double mean)
      : count_(count), rate1_(r1), rate5_(r5), rate15_(r15), rate_mean_(mean) {}
  int64_t Count() const override { return count_; }
  void Mark(int64_t) override;
  double Rate1() const override { return rate1_; }
  double Rate15() const override { return rate15_; }
  double Rate5() const override { return rate5_; }
  double RateMean() const override { return rate_mean_; }
  std::shared_ptr<Meter> Snapshot() const override;
  void Stop() override {}

 private:
  friend class StandardMeter;
  int64_t count_ = 0;
  double rate1_ = 0, rate5_ = 0, rate15_ = 0, rate_mean_ = 0;
};

class StandardMeter final : public Meter {
 public:
  StandardMeter();
  int64_t Count() const override;
  void Mark(int64_t n) override;
  double Rate1() const override;
  double Rate15() const override;
  double Rate5() const override;
  double RateMean() const override;
  std::shared_ptr<Meter> Snapshot() const override;
  void Stop() override;

  // What the arbiter does every 5 seconds: tick the averages and refresh the snapshot.
  void Tick();

 private:
  void UpdateSnapshotLocked();

  mutable std::shared_mutex lock_;
  MeterSnapshot snapshot_;
  StandardEWMA a1_, a5_, a15_;
  const sync::TimePoint start_time_;
  bool stopped_ = false;
};

class NilMeter final : public Meter {
 public:
  int64_t Count() const override { return 0; }
  void Mark(int64_t) override {}
  double Rate1() const override { return 0; }
  double Rate15() const override { return 0; }
  double Rate5() const override { return 0; }
  double RateMean() const override { return 0; }
  std::shared_ptr<Meter> Snapshot() const override;
  void Stop() override {}
};

std::shared_ptr<Meter> NewMeter();
std::shared_ptr<Meter> NewRegisteredMeter(const std::string& name, Registry* r = nullptr);

// Whether the arbiter thread has started (it starts with the first running meter).
bool ArbiterStarted();

}  // namespace corvex::metrics
