// ResettingTimer: durations collected until the next snapshot, which takes them all.
//
// Update, UpdateSince and Time append a duration; Snapshot moves the collected list into
// a ResettingTimerSnapshot and starts an empty one. The snapshot gives the mean and the
// duration at given percentiles (in percent). Asking the live timer for them, or
// changing a snapshot, is a programming error (std::logic_error). NilResettingTimer,
// what NewResettingTimer gives while metrics are off, records nothing; its Time still
// runs the function.
//
// Thread safety: the timer may be used from any thread (Values gives a copy taken under
// the lock). A snapshot belongs to one thread: it sorts and caches in place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sync/timer_service.h"

namespace corvex::metrics {

class Registry;
using Nanos = std::chrono::nanoseconds;

class ResettingTimer {
 public:
  virtual ~ResettingTimer() = default;
  virtual double Mean() = 0;
  virtual std::vector<Nanos> Percentiles(const std::vector<double>& percentiles) = 0;
  virtual std::shared_ptr<ResettingTimer> Snapshot() = 0;
  virtual void Time(const std::function<void()>& f) = 0;
  virtual void Update(Nanos d) = 0;
  virtual void UpdateSince(sync::TimePoint start) = 0;
  virtual std::vector<Nanos> Values() const = 0;
};

class ResettingTimerSnapshot final : public ResettingTimer {
 public:
  explicit ResettingTimerSnapshot(std::vector<Nanos> values) : values_(std::move(values)) {}
  double Mean() override;
  std::vector<Nanos> Percentiles(const std::vector<double>& percentiles) override;
  std::shared_ptr<ResettingTimer> Snapshot() override;
  void Time(const std::function<void()>&) override;
  void Update(Nanos) override;
  void UpdateSince(sync::TimePoint) override;
  std::vector<Nanos> Values() const override { return values_; }

 private:
  void Calc(const std::vector<double>& percentiles);

  std::vector<Nanos> values_;
  double mean_ = 0;
  std::vector<Nanos> threshold_boundaries_;
  bool calculated_ = false;
};

class StandardResettingTimer final : public ResettingTimer {
 public:
  StandardResettingTimer() { values_.reserve(10); }
  double Mean() override;
  std::vector<Nanos> Percentiles(const std::vector<double>&) override;
  std::shared_ptr<ResettingTimer> Snapshot() override;
  void Time(const std::function<void()>& f) override;
  void Update(Nanos d) override;
  void UpdateSince(sync::TimePoint start) override;
  std::vector<Nanos> Values() const override;

 private:
  mutable std::mutex mu_;
  std::vector<Nanos> values_;
};

class NilResettingTimer final : public ResettingTimer {
 public:
  double Mean() override;
  std::vector<Nanos> Percentiles(const std::vector<double>&) override;
  std::shared_ptr<ResettingTimer> Snapshot() override;
  void Time(const std::function<void()>& f) override { f(); }
  void Update(Nanos) override {}
  void UpdateSince(sync::TimePoint) override {}
  std::vector<Nanos> Values() const override { return {}; }
};

std::shared_ptr<ResettingTimer> NewResettingTimer();
std::shared_ptr<ResettingTimer> NewRegisteredResettingTimer(const std::string& name,
                                                            Registry* r = nullptr);

}  // namespace corvex::metrics
