/*
 * Implements counters that count, frozen snapshots that throw on any change, and a NilCounter
 * handed out while metrics are off. That choice is made at creation, so enabling metrics later
 * does not bring an existing NilCounter to life.
 */
#include "chain/metrics/counter.h"

#include <stdexcept>

#include "chain/metrics/enabled.h"
#include "chain/metrics/registry.h"

namespace corvex::metrics {

std::shared_ptr<Counter> StandardCounter::Snapshot() const {
  return std::make_shared<CounterSnapshot>(Count());
}

void CounterSnapshot::Clear() { throw std::logic_error("Clear called on a CounterSnapshot"); }
void CounterSnapshot::Dec(int64_t) { throw std::logic_error("Dec called on a CounterSnapshot"); }
void CounterSnapshot::Inc(int64_t) { throw std::logic_error("Inc called on a CounterSnapshot"); }
std::shared_ptr<Counter> CounterSnapshot::Snapshot() const {
  return std::make_shared<CounterSnapshot>(count_);
}

std::shared_ptr<Counter> NilCounter::Snapshot() const { return std::make_shared<NilCounter>(); }

std::shared_ptr<Counter> NewCounter() {
  if (!Enabled()) return std::make_shared<NilCounter>();
  return std::make_shared<StandardCounter>();
}

// A null r means the default registry. The caller gets its counter whatever Register returns.
std::shared_ptr<Counter> NewRegisteredCounter(const std::string& name, Registry* r) {
  auto c = NewCounter();
  (void)(r ? r : &DefaultRegistry())->Register(name, c);
  return c;
}

}  // namespace corvex::metrics
