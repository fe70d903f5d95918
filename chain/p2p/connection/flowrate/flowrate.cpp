/*
 * Counts units into an open sample and, once an update finds the sample period over, folds them
 * into the total, the peak and a moving average. Limit, Done and Status run the same step with 0
 * units, so elapsed time alone can close a sample. One mutex guards the counters and is released
 * only while Limit sleeps.
 */
#include "chain/p2p/connection/flowrate/flowrate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvex::p2p::connection::flowrate {

const Error ErrLimit("flowrate: flow rate limit exceeded");

namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

constexpr Duration kDefaultSampleRate = std::chrono::milliseconds(100);
constexpr Duration kMinWait = std::chrono::milliseconds(5);
// 999h59m59s: the longest remaining time a status reports.
constexpr Duration kMaxTimeRem =
    std::chrono::hours(999) + std::chrono::minutes(59) + std::chrono::seconds(59);

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int64_t Round(double x) {
  double whole;
  double frac = std::modf(x, &whole);
  return static_cast<int64_t>(frac >= 0.5 ? std::ceil(x) : std::floor(x));
}

std::string Percent::String() const { return fmt::format("{}.{:03}%", value / 1000, value % 1000); }

Monitor::Monitor(Duration sampleRate, Duration windowSize, Clock* clock) : clock_(clock) {
  // Periods under 10 ms round to zero and so get the default; 10 ms becomes 20 ms.
  sRate_ = RoundTo(sampleRate, kClockRate);
  if (sRate_ <= Duration::zero()) sRate_ = kDefaultSampleRate;
  rWindow_ = windowSize > Duration::zero() ? Seconds(windowSize) : 1.0;
  Duration now = clock_->Now();
  start_ = sLast_ = tLast_ = now;
}

std::unique_ptr<Monitor> New(Duration sampleRate, Duration windowSize, Clock* clock) {
  return std::make_unique<Monitor>(sampleRate, windowSize, clock);
}

int64_t Monitor::Update(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  UpdateLocked(n);
  return n;
}

Duration Monitor::UpdateLocked(int64_t n) {
  // The zero returned here matches the tLast_ that Done clears, so a closed monitor reports no
  // idle time.
  if (!active_) return Duration::zero();
  Duration now = clock_->Now();
  if (n > 0) tLast_ = now;
  sBytes_ += n;
  Duration elapsed = now - sLast_;
  if (elapsed < sRate_) return now;
  double t = Seconds(elapsed);
  rSample_ = static_cast<double>(sBytes_) / t;
  rPeak_ = std::max(rPeak_, rSample_);
  if (samples_ > 0) {
    // The old average keeps a share of exp(-t / window). With a 1 s window and a 0.1 s sample that
    // is about 0.905, so 1000 followed by a sample of 2000 gives about 1095.
    rEMA_ = rSample_ + std::exp(-t / rWindow_) * (rEMA_ - rSample_);
  } else {
    rEMA_ = rSample_;
  }
  bytes_ += sBytes_;
  samples_++;
  sBytes_ = 0;
  sLast_ = now;
  return now;
}

int64_t Monitor::Limit(int64_t want, int64_t rate, bool block) {
  if (want < 1 || rate < 1) return want;
  std::unique_lock<std::mutex> lock(mu_);
  int64_t limit = Round(static_cast<double>(rate) * Seconds(sRate_));
  // Without this floor a low rate would give a limit of 0, which an empty sample already meets,
  // and a blocking call would never return.
  if (limit < 1) limit = 1;
  // Closes an expired sample first, so units from a finished period don't use up this one's
  // allowance.
  Duration now = UpdateLocked(0);
  if (block) {
    while (sBytes_ >= limit && active_) now = WaitNextSampleLocked(lock, now);
  }
  // At 1000 per second and 100 ms samples the limit is 100; with 30 already counted, a want of 200
  // gets 70. Nothing is reserved: the allowance shrinks only when Update is called.
  limit -= sBytes_;
  if (want < limit || !active_) limit = want;
  return std::max<int64_t>(limit, 0);
}

Duration Monitor::WaitNextSampleLocked(std::unique_lock<std::mutex>& lock, Duration now) {
  const Duration current = sLast_;
  // Another thread may close the sample or call Done during the sleep, so both are checked again
  // under the lock.
  while (sLast_ == current && active_) {
    Duration d = current + sRate_ - now;
    if (d < kMinWait) d = kMinWait;
    lock.unlock();
    clock_->Sleep(d);
    lock.lock();
    now = UpdateLocked(0);
  }
  return now;
}

int64_t Monitor::Done() {
  std::lock_guard<std::mutex> lock(mu_);
  Duration now = UpdateLocked(0);
  if (active_ && sBytes_ > 0) {
    // The unfinished sample is counted, without a rate of its own.
    bytes_ += sBytes_;
    samples_++;
    sBytes_ = 0;
    sLast_ = now;
  }
  active_ = false;
  tLast_ = Duration::zero();
  return bytes_;
}

flowrate::Status Monitor::Status() {
  std::lock_guard<std::mutex> lock(mu_);
  Duration now = UpdateLocked(0);
  flowrate::Status s;
  s.Active = active_;
  s.Start = clock_->Zero() + duration_cast<std::chrono::system_clock::duration>(start_);
  s.Duration = sLast_ - start_;
  s.Idle = now - tLast_;
  s.Bytes = bytes_;
  s.Samples = samples_;
  s.PeakRate = Round(rPeak_);
  s.BytesRem = std::max<int64_t>(tBytes_ - bytes_, 0);
  if (bytes_ >= 0 && tBytes_ > 0) {
    // 50 of 200 units gives 25000, which is 25%. A transfer that outgrows its set size goes above
    // 100%.
    double p = static_cast<double>(bytes_) / static_cast<double>(tBytes_) * 1e5;
    int64_t r = Round(p);
    s.Progress.value = r > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())
                           ? std::numeric_limits<uint32_t>::max()
                           : static_cast<uint32_t>(std::max<int64_t>(r, 0));
  }
  if (s.Duration > Duration::zero()) {
    double secs = Seconds(s.Duration);
    double avg = static_cast<double>(bytes_) / secs;
    s.AvgRate = Round(avg);
    if (active_) {
      s.InstRate = Round(rSample_);
      s.CurRate = Round(rEMA_);
      if (s.BytesRem > 0) {
        double rate = 0.8 * rEMA_ + 0.2 * avg;
        if (rate > 0) {
          double rem = static_cast<double>(s.BytesRem) / rate;
          // Compared in seconds before the cast, since a huge quotient would not fit the integer
          // nanoseconds.
          Duration d = rem >= Seconds(kMaxTimeRem)
                           ? kMaxTimeRem
                           : duration_cast<Duration>(std::chrono::duration<double>(rem));
          s.TimeRem = RoundTo(d, kClockRate);
        }
      }
    }
  }
  return s;
}

void Monitor::SetTransferSize(int64_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  tBytes_ = std::max<int64_t>(bytes, 0);
}

void Monitor::SetREMA(double rEMA) {
  std::lock_guard<std::mutex> lock(mu_);
  rEMA_ = rEMA;
  // A nonzero count makes the next sample blend with this average instead of replacing it.
  samples_++;
}

}  // namespace corvex::p2p::connection::flowrate
