// Metric kinds that the registry knows but this package does not implement: gauges,
// health checks, histograms (with their samples) and timers. A component that needs one
// implements the interface; the registry stores and reports it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/error/error.h"
#include "platform/sync/timer_service.h"

namespace corvex::metrics {

// A report calls Value on the stored gauge itself, not on a snapshot, so Value must cope with an
// Update running on another thread.
class Gauge {
 public:
  virtual ~Gauge() = default;
  virtual std::shared_ptr<Gauge> Snapshot() const = 0;
  virtual void Update(int64_t v) = 0;
  virtual int64_t Value() const = 0;
};

// Reported like Gauge, under the same "value" key, but as a floating-point number.
class GaugeFloat64 {
 public:
  virtual ~GaugeFloat64() = default;
  virtual std::shared_ptr<GaugeFloat64> Snapshot() const = 0;
  virtual void Update(double v) = 0;
  virtual double Value() const = 0;
};

// A report runs Check and then reads Error, so Check must leave its verdict where Error finds it.
// RunHealthchecks calls Check with the registry's lock held, so a Check that calls back into the
// same registry would deadlock.
class Healthcheck {
 public:
  virtual ~Healthcheck() = default;
  virtual void Check() = 0;
  virtual corvex::Error Error() const = 0;  // ok() while healthy
  virtual void Healthy() = 0;
  virtual void Unhealthy(corvex::Error e) = 0;
};

class Sample {
 public:
  virtual ~Sample() = default;
  virtual void Clear() = 0;
  virtual int64_t Count() const = 0;
  virtual int64_t Max() const = 0;
  virtual double Mean() const = 0;
  virtual int64_t Min() const = 0;
  virtual double Percentile(double p) const = 0;
  virtual std::vector<double> Percentiles(const std::vector<double>& ps) const = 0;
  virtual int Size() const = 0;
  virtual std::shared_ptr<Sample> Snapshot() const = 0;
  virtual double StdDev() const = 0;
  virtual int64_t Sum() const = 0;
  virtual void Update(int64_t v) = 0;
  virtual std::vector<int64_t> Values() const = 0;
  virtual double Variance() const = 0;
};

// A report takes one Snapshot, which must not be null, and reads its figures from that, so they
// belong together.
class Histogram {
 public:
  virtual ~Histogram() = default;
  virtual void Clear() = 0;
  virtual int64_t Count() const = 0;
  virtual int64_t Max() const = 0;
  virtual double Mean() const = 0;
  virtual int64_t Min() const = 0;
  virtual double Percentile(double p) const = 0;
  // The registry passes fractions, such as 0.99 for the 99th percentile, and matches the results
  // to its labels by position, so they must keep the order of ps.
  virtual std::vector<double> Percentiles(const std::vector<double>& ps) const = 0;
  // The type is qualified because inside this class the plain name Sample means the method.
  virtual std::shared_ptr<metrics::Sample> Sample() const = 0;
  virtual std::shared_ptr<Histogram> Snapshot() const = 0;
  virtual double StdDev() const = 0;
  virtual int64_t Sum() const = 0;
  virtual void Update(int64_t v) = 0;
  virtual double Variance() const = 0;
};

// Reported as a histogram plus four rates, read from one non-null Snapshot.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual int64_t Count() const = 0;
  virtual int64_t Max() const = 0;
  virtual double Mean() const = 0;
  virtual int64_t Min() const = 0;
  virtual double Percentile(double p) const = 0;
  virtual std::vector<double> Percentiles(const std::vector<double>& ps) const = 0;
  virtual double Rate1() const = 0;
  virtual double Rate15() const = 0;
  virtual double Rate5() const = 0;
  virtual double RateMean() const = 0;
  virtual std::shared_ptr<Timer> Snapshot() const = 0;
  virtual double StdDev() const = 0;
  // Called under the registry's lock when the timer is unregistered, so it must not call back into
  // that registry.
  virtual void Stop() = 0;
  virtual int64_t Sum() const = 0;
  virtual void Time(const std::function<void()>& f) = 0;
  virtual void Update(std::chrono::nanoseconds d) = 0;
  virtual void UpdateSince(sync::TimePoint t) = 0;
  virtual double Variance() const = 0;
};

}  // namespace corvex::metrics
