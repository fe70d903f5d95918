// Counter: a signed 64-bit count changed atomically.
//
// StandardCounter counts; a CounterSnapshot is a frozen count whose mutators are
// programming errors (they throw std::logic_error and change nothing); NilCounter, what
// NewCounter gives while metrics are off, does nothing and counts 0.
//
// Thread safety: every method may be called from any thread; Inc and Dec cost one atomic
// addition.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace corvex::metrics {

class Registry;

class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Clear() = 0;
  virtual int64_t Count() const = 0;
  virtual void Dec(int64_t n) = 0;
  virtual void Inc(int64_t n) = 0;
  virtual std::shared_ptr<Counter> Snapshot() const = 0;
};

class StandardCounter final : public Counter {
 public:
  void Clear() override { count_.store(0); }
  int64_t Count() const override { return count_.load(); }
  void Dec(int64_t n) override { count_.fetch_sub(n); }
  void Inc(int64_t n) override { count_.fetch_add(n); }
  std::shared_ptr<Counter> Snapshot() const override;

 private:
  std::atomic<int64_t> count_{0};
};

class CounterSnapshot final : public Counter {
 public:
  explicit CounterSnapshot(int64_t count) : count_(count) {}
  void Clear() override;
  int64_t Count() const override { return count_; }
  void Dec(int64_t) override;
  void Inc(int64_t) override;
  std::shared_ptr<Counter> Snapshot() const override;

 private:
  const int64_t count_;
};

class NilCounter final : public Counter {
 public:
  void Clear() override {}
  int64_t Count() const override { return 0; }
  void Dec(int64_t) override {}
  void Inc(int64_t) override {}
  std::shared_ptr<Counter> Snapshot() const override;
};

std::shared_ptr<Counter> NewCounter();
// Made with NewCounter and registered under `name` (in DefaultRegistry when r is null);
// a taken name leaves the new counter working but unregistered.
std::shared_ptr<Counter> NewRegisteredCounter(const std::string& name, Registry* r = nullptr);

}  // namespace corvex::metrics
