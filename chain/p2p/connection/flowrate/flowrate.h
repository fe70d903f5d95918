// Monitor: measures the rate of a data flow in samples on a coarse clock (clock.h), and
// can hold a caller back so that the flow keeps to a given rate.
//
// A connection owns two, one per direction: it asks Limit before each packet batch or
// read and reports what went through with Update. The numbers are units the caller
// chooses (bytes, or packets).
//
// Samples: the bytes counted between two sample boundaries make one sample; the first
// update at least one sample period after the boundary closes the sample, so a long
// pause closes one long sample, whose weight in the moving average grows with its length.
//
// Thread safety: every method takes the monitor's mutex, so any thread may call any of
// them; Limit lets go of it while it sleeps, so others can update meanwhile. *clock must
// outlive the monitor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "chain/p2p/connection/flowrate/clock.h"
#include "platform/error/error.h"

namespace corvex::p2p::connection::flowrate {

// "flowrate: flow rate limit exceeded". Nothing here returns it; it names the condition
// for callers that refuse rather than wait.
extern const Error ErrLimit;

// Thousandths of a percent: 100000 is 100%.
struct Percent {
  uint32_t value = 0;

  // The value as a percentage.
  double Float() const { return value * 1e-3; }
  // "12.345%": the whole part, a point, three decimals and a percent sign.
  std::string String() const;
  friend bool operator==(Percent, Percent) = default;
};

// A snapshot of a monitor. Rates are bytes per second, rounded (see Round).
struct Status {
  bool Active = false;
  std::chrono::system_clock::time_point Start;  // when the monitor was made
  std::chrono::nanoseconds Duration{};          // from creation to the current sample
  std::chrono::nanoseconds Idle{};              // since the last transfer
  int64_t Bytes = 0;                            // in finished samples
  int64_t Samples = 0;
  int64_t InstRate = 0;  // of the last sample
  int64_t CurRate = 0;   // the moving average
  int64_t AvgRate = 0;   // Bytes over Duration
  int64_t PeakRate = 0;
  int64_t BytesRem = 0;
  std::chrono::nanoseconds TimeRem{};
  Percent Progress;
};

// The monitor's rounding: up when the fractional part, taken with the value's sign, is
// at least 0.5, else down. 2.5 gives 3, 2.4 gives 2, -2.3 gives -3.
int64_t Round(double x);

class Monitor {
 public:
  // sampleRate is rounded to a multiple of 20 ms (halves up), 100 ms when that is not
  // positive; windowSize, the averaging window, is 1 s when not positive.
  Monitor(Duration sampleRate, Duration windowSize, Clock* clock = &SystemClock());
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Counts n units; returns n.
  int64_t Update(int64_t n);
  // Update(n), passing the status through.
  template <typename T>
  Expected<T> IO(Expected<T> r) {
    if (r) Update(static_cast<int64_t>(*r));
    return r;
  }
  // How many of `want` units the caller may move now at `rate` units per second. With
  // `block`, waits while the current sample is already full. want or rate below 1:
  // want, at once.
  int64_t Limit(int64_t want, int64_t rate, bool block);
  // Closes the monitor: counts what the current sample holds, stops counting, and
  // returns the total.
  int64_t Done();
  flowrate::Status Status();
  // The expected size of the whole transfer; negative counts as 0.
  void SetTransferSize(int64_t bytes);
  // Sets the moving average and counts one more sample.
  void SetREMA(double rEMA);

  // The sample period in use.
  Duration SampleRate() const { return sRate_; }
  double Window() const { return rWindow_; }

 private:
  Duration UpdateLocked(int64_t n);
  Duration WaitNextSampleLocked(std::unique_lock<std::mutex>& lock, Duration now);

  Clock* const clock_;
  std::mutex mu_;
  bool active_ = true;
  Duration start_{};
  int64_t bytes_ = 0;
  int64_t samples_ = 0;
  double rSample_ = 0;
  double rEMA_ = 0;
  double rPeak_ = 0;
  double rWindow_ = 1;
  int64_t sBytes_ = 0;
  Duration sLast_{};
  Duration sRate_{};
  int64_t tBytes_ = 0;
  Duration tLast_{};
};

// The same monitor on the heap, for owners that keep it behind a pointer.
std::unique_ptr<Monitor> New(Duration sampleRate, Duration windowSize,
                             Clock* clock = &SystemClock());

}  // namespace corvex::p2p::connection::flowrate
