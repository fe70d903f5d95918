/*
 * Turns steady-clock readings into time since a zero fixed on first use; both are rounded before
 * subtracting, so the difference stays on the clock step.
 */
#include "chain/p2p/connection/flowrate/clock.h"

#include <thread>

namespace corvex::p2p::connection::flowrate {

// Integer division truncates toward zero, so the remainder's size decides whether to step further
// out: 50 ms by 20 ms gives q = 2, r = 10 ms, hence 60 ms.
Duration RoundTo(Duration d, Duration m) {
  if (m <= Duration::zero()) return d;
  auto q = d / m;
  auto r = d - q * m;
  if (r < Duration::zero()) r = -r;
  if (r + r >= m) q += (d < Duration::zero()) ? -1 : 1;
  return q * m;
}

namespace {

class SteadyClock final : public Clock {
 public:
  SteadyClock()
      : zero_(RoundTo(std::chrono::steady_clock::now().time_since_epoch(), kClockRate)),
        wall_zero_(std::chrono::system_clock::now()) {}
  Duration Now() override {
    return RoundTo(std::chrono::steady_clock::now().time_since_epoch(), kClockRate) - zero_;
  }
  void Sleep(Duration d) override { std::this_thread::sleep_for(d); }
  std::chrono::system_clock::time_point Zero() const override { return wall_zero_; }

 private:
  const Duration zero_;
  const std::chrono::system_clock::time_point wall_zero_;
};

}  // namespace

Clock& SystemClock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace corvex::p2p::connection::flowrate
