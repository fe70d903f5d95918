// Registry: metrics by name, and their JSON report.
//
// A Metric is one of the eight kinds the registry stores; an empty pointer is "no
// value" and is ignored. Register refuses a taken name with a DuplicateMetric error
// ("duplicate metric: <name>") and keeps the first. GetAll reports each metric as a map
// of value names ("count", "1m.rate", "median", ...); a resetting timer reports an empty
// map. MarshalJSON is the JSON text of GetAll.
//
// Thread safety: every method may be called from any thread. Each and GetAll call out
// with the lock released, on a copy of the map; RunHealthchecks holds it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "chain/metrics/counter.h"
#include "chain/metrics/kinds.h"
#include "chain/metrics/meter.h"
#include "chain/metrics/resetting_timer.h"
#include "platform/error/error.h"

namespace corvex::metrics {

using Metric =
    std::variant<std::shared_ptr<Counter>, std::shared_ptr<Gauge>, std::shared_ptr<GaugeFloat64>,
                 std::shared_ptr<Healthcheck>, std::shared_ptr<Histogram>, std::shared_ptr<Meter>,
                 std::shared_ptr<Timer>, std::shared_ptr<ResettingTimer>>;

// The kind of every Register refusal; the error's text names the metric.
extern const Error kErrDuplicateMetric;  // "duplicate metric"

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void Each(const std::function<void(const std::string&, const Metric&)>& f) const;
  std::optional<Metric> Get(const std::string& name) const;
  nlohmann::json GetAll() const;
  std::string MarshalJSON() const;
  // The metric held under the name, else `m` (registered when it is a value).
  Metric GetOrRegister(const std::string& name, const Metric& m);
  // As above; `make` runs only when the name is free.
  Metric GetOrRegister(const std::string& name, const std::function<Metric()>& make);
  Status Register(const std::string& name, const Metric& m);
  void RunHealthchecks();
  // Stops the metric when it can be stopped (meters, timers) and forgets it.
  void Unregister(const std::string& name);
  void UnregisterAll();

 private:
  Status RegisterLocked(const std::string& name, const Metric& m);

  mutable std::mutex mu_;
  std::map<std::string, Metric> metrics_;
};

Registry& DefaultRegistry();

}  // namespace corvex::metrics
