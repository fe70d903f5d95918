#include "tests/soak/schedule.h"

#include <algorithm>
#include <random>

namespace corvex::soak {

namespace {

// Fisher-Yates on the generator's raw output: std::shuffle's use of the generator is the
// library's choice, and a seed must give the same schedule with any library.
template <class T>
void SeededShuffle(std::vector<T>& v, std::mt19937_64& rng) {
  for (size_t i = v.size(); i > 1; i--) std::swap(v[i - 1], v[rng() % i]);
}

}  // namespace

const std::vector<ProcessFaultShape>& ProcessFaults() {
  // A restart of a flarn program takes a few seconds to its API and as long again to its
  // first segment; a loaded machine may take four times as long.
  static const std::vector<ProcessFaultShape> shapes = {
      {kKillViewer, Seconds(20), Seconds(70)},        {kStopViewer, Seconds(30), Seconds(60)},
      {kRestartBroadcaster, Seconds(3), Seconds(30)}, {kInterruptViewer, Seconds(0), Seconds(60)},
      {kInterruptChain, Seconds(0), Seconds(50)},
  };
  return shapes;
}

Seconds PhaseLength(Seconds length) {
  return std::clamp<Seconds>(length / 10, Seconds(45), Seconds(180));
}

Schedule DrawSchedule(uint64_t seed, Seconds length, std::vector<std::string> hostile) {
  Schedule s;
  s.seed = seed;
  s.length = std::max<Seconds>(length, Seconds(180));
  s.warmup = PhaseLength(s.length);
  s.tail = PhaseLength(s.length);
  std::mt19937_64 rng(seed);

  // The process track, in rounds of every kind.
  std::vector<Fault> faults;
  Seconds t = s.warmup;
  for (bool added = true; added;) {
    added = false;
    std::vector<ProcessFaultShape> round = ProcessFaults();
    SeededShuffle(round, rng);
    for (const auto& shape : round) {
      if (t + shape.slot > s.fault_end()) continue;
      faults.push_back({.kind = shape.kind, .at = t, .length = shape.down, .pick = rng()});
      t += shape.slot;
      added = true;
    }
  }

  // The hostile track, one at a time.
  std::sort(hostile.begin(), hostile.end());
  hostile.erase(std::unique(hostile.begin(), hostile.end()), hostile.end());
  SeededShuffle(hostile, rng);
  t = s.warmup;
  for (auto& name : hostile) {
    if (t + kHostileSlot > s.fault_end()) {
      s.left_out.push_back(std::move(name));
      continue;
    }
    faults.push_back({.kind = std::move(name),
                      .hostile = true,
                      .at = t,
                      .length = kHostileMinute,
                      .pick = rng()});
    t += kHostileSlot;
  }

  std::stable_sort(faults.begin(), faults.end(),
                   [](const Fault& a, const Fault& b) { return a.at < b.at; });
  s.faults = std::move(faults);
  return s;
}

}  // namespace corvex::soak
