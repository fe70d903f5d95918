// EWMA: an exponentially weighted moving average of events per second, aged by Tick
// every 5 seconds.
//
// Update adds events (one atomic addition, no lock); Tick takes the events since the
// last tick as the instant rate over 5 s and moves the average toward it by alpha (the
// first tick sets it). NewEWMA1/5/15 use alpha = 1 - exp(-5/60/N): a 1-, 5- or
// 15-minute average. An EWMASnapshot is frozen (Tick and Update throw std::logic_error);
// NilEWMA does nothing and rates 0.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace corvex::metrics {

inline constexpr int64_t kTickIntervalNanos = 5'000'000'000;

class EWMA {
 public:
  virtual ~EWMA() = default;
  virtual double Rate() const = 0;  // events per second
  virtual std::shared_ptr<EWMA> Snapshot() const = 0;
  virtual void Tick() = 0;
  virtual void Update(int64_t n) = 0;
};

class StandardEWMA final : public EWMA {
 public:
  explicit StandardEWMA(double alpha) : alpha_(alpha) {}
  double Rate() const override;
  std::shared_ptr<EWMA> Snapshot() const override;
  void Tick() override;
  void Update(int64_t n) override { uncounted_.fetch_add(n); }

 private:
  std::atomic<int64_t> uncounted_{0};
  const double alpha_;
  mutable std::mutex mu_;
  double rate_ = 0;  // events per nanosecond
  bool init_ = false;
};

class EWMASnapshot final : public EWMA {
 public:
  explicit EWMASnapshot(double rate) : rate_(rate) {}
  double Rate() const override { return rate_; }
  std::shared_ptr<EWMA> Snapshot() const override;
  void Tick() override;
  void Update(int64_t) override;

 private:
  const double rate_;
};

class NilEWMA final : public EWMA {
 public:
  double Rate() const override { return 0; }
  std::shared_ptr<EWMA> Snapshot() const override;
  void Tick() override {}
  void Update(int64_t) override {}
};

std::shared_ptr<EWMA> NewEWMA(double alpha);
std::shared_ptr<EWMA> NewEWMA1();
std::shared_ptr<EWMA> NewEWMA5();
std::shared_ptr<EWMA> NewEWMA15();
// 1 - exp(-5/60/minutes).
double AlphaForMinutes(double minutes);

}  // namespace corvex::metrics
