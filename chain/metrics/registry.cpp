/*
 * Maps names to metrics of different kinds and turns them into JSON. Registration and lookup work
 * on the map under one mutex, while reports copy the map first and read the metrics after
 * releasing it. The mutex is not recursive, so code called while it is held, such as a metric's
 * Stop or a maker function, must not call the same registry. Unregistering also stops meters and
 * timers, which takes a running meter off the arbiter.
 */
#include "chain/metrics/registry.h"

namespace corvex::metrics {

const Error kErrDuplicateMetric("duplicate metric");

namespace {

bool IsEmpty(const Metric& m) {
  return std::visit([](const auto& p) { return p == nullptr; }, m);
}

void StopMetric(const Metric& m) {
  if (const auto* meter = std::get_if<std::shared_ptr<Meter>>(&m)) {
    if (*meter) (*meter)->Stop();
  } else if (const auto* timer = std::get_if<std::shared_ptr<Timer>>(&m)) {
    if (*timer) (*timer)->Stop();
  }
}

// A template because Histogram and Timer share method names but no base class. The labels pair
// with the percentiles by position, so both lists must change together.
template <class H>
void HistogramValues(const H& h, nlohmann::json* v) {
  auto ps = h.Percentiles({0.5, 0.75, 0.95, 0.99, 0.999});
  (*v)["count"] = h.Count();
  (*v)["min"] = h.Min();
  (*v)["max"] = h.Max();
  (*v)["mean"] = h.Mean();
  (*v)["stddev"] = h.StdDev();
  const char* names[] = {"median", "75%", "95%", "99%", "99.9%"};
  for (size_t i = 0; i < 5 && i < ps.size(); i++) (*v)[names[i]] = ps[i];
}

nlohmann::json Values(const Metric& m) {
  nlohmann::json v = nlohmann::json::object();
  if (const auto* c = std::get_if<std::shared_ptr<Counter>>(&m)) {
    v["count"] = (*c)->Count();
  } else if (const auto* g = std::get_if<std::shared_ptr<Gauge>>(&m)) {
    v["value"] = (*g)->Value();
  } else if (const auto* gf = std::get_if<std::shared_ptr<GaugeFloat64>>(&m)) {
    v["value"] = (*gf)->Value();
  } else if (const auto* hc = std::get_if<std::shared_ptr<Healthcheck>>(&m)) {
    // Set first so that a healthy check reports null rather than leaving the key out.
    v["error"] = nullptr;
    (*hc)->Check();
    if (corvex::Error e = (*hc)->Error(); !e.ok()) v["error"] = e.message();
  } else if (const auto* h = std::get_if<std::shared_ptr<Histogram>>(&m)) {
    HistogramValues(*(*h)->Snapshot(), &v);
  } else if (const auto* me = std::get_if<std::shared_ptr<Meter>>(&m)) {
    auto s = (*me)->Snapshot();
    v["count"] = s->Count();
    v["1m.rate"] = s->Rate1();
    v["5m.rate"] = s->Rate5();
    v["15m.rate"] = s->Rate15();
    v["mean.rate"] = s->RateMean();
  } else if (const auto* t = std::get_if<std::shared_ptr<Timer>>(&m)) {
    auto s = (*t)->Snapshot();
    HistogramValues(*s, &v);
    v["1m.rate"] = s->Rate1();
    v["5m.rate"] = s->Rate5();
    v["15m.rate"] = s->Rate15();
    v["mean.rate"] = s->RateMean();
  }
  return v;  // a resetting timer reports nothing
}

}  // namespace

// Calls f on a copy, in name order and without the lock, so f may use the registry. The copy's
// shared pointers keep a metric alive even if it is unregistered meanwhile.
void Registry::Each(const std::function<void(const std::string&, const Metric&)>& f) const {
  std::map<std::string, Metric> copy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    copy = metrics_;
  }
  for (const auto& [name, m] : copy) f(name, m);
}

std::optional<Metric> Registry::Get(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = metrics_.find(name);
  if (it == metrics_.end()) return std::nullopt;
  return it->second;
}

nlohmann::json Registry::GetAll() const {
  nlohmann::json all = nlohmann::json::object();
  Each([&](const std::string& name, const Metric& m) { all[name] = Values(m); });
  return all;
}

std::string Registry::MarshalJSON() const { return GetAll().dump(); }

// The caller holds mu_. The name is checked before the metric, so even a null metric fails under a
// taken name.
Status Registry::RegisterLocked(const std::string& name, const Metric& m) {
  if (metrics_.count(name)) {
    return Fail(Error::OfKind(kErrDuplicateMetric, "duplicate metric: " + name));
  }
  if (!IsEmpty(m)) metrics_.emplace(name, m);
  return {};
}

Status Registry::Register(const std::string& name, const Metric& m) {
  std::lock_guard<std::mutex> lock(mu_);
  return RegisterLocked(name, m);
}

Metric Registry::GetOrRegister(const std::string& name, const Metric& m) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = metrics_.find(name); it != metrics_.end()) return it->second;
  (void)RegisterLocked(name, m);
  return m;
}

Metric Registry::GetOrRegister(const std::string& name, const std::function<Metric()>& make) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = metrics_.find(name); it != metrics_.end()) return it->second;
  // Runs with mu_ held, so two threads asking for one name cannot both make a metric.
  Metric m = make();
  (void)RegisterLocked(name, m);
  return m;
}

void Registry::RunHealthchecks() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [name, m] : metrics_) {
    if (const auto* hc = std::get_if<std::shared_ptr<Healthcheck>>(&m)) (*hc)->Check();
  }
}

void Registry::Unregister(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = metrics_.find(name);
  if (it == metrics_.end()) return;
  // Stopped first, while the map's pointer still keeps the metric alive.
  StopMetric(it->second);
  metrics_.erase(it);
}

void Registry::UnregisterAll() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [name, m] : metrics_) StopMetric(m);
  metrics_.clear();
}

Registry& DefaultRegistry() {
  // Allocated once and never destroyed, so it stays usable while other static objects are torn
  // down at exit.
  static auto* r = new Registry;
  return *r;
}

}  // namespace corvex::metrics
