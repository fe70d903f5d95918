// RWBaser: the liveness clock and timestamp base that packet readers and writers embed.
//
// The owner calls SetPreTime() on every packet; the RTMP server's liveness sweep asks
// Alive() from another task, so PreTime is guarded by a mutex. The timestamp fields
// belong to the owner's task alone and take no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace corvex::relay::media::av {

class RWBaser {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RWBaser(Clock::duration timeout) : timeout_(timeout), PreTime(Clock::now()) {}
  RWBaser(const RWBaser&) = delete;
  RWBaser& operator=(const RWBaser&) = delete;

  void SetPreTime() {
    std::lock_guard<std::mutex> l(lock_);
    PreTime = Clock::now();
  }
  // Whether the last activity is less than the timeout ago.
  bool Alive() const {
    std::lock_guard<std::mutex> l(lock_);
    return Clock::now() - PreTime < timeout_;
  }
  // Records the timestamp of a video (9) or audio (8) message; other types are ignored.
  void RecTimeStamp(uint32_t timestamp, uint32_t type_id) {
    if (type_id == 9) {
      LastVideoTimestamp = timestamp;
    } else if (type_id == 8) {
      LastAudioTimestamp = timestamp;
    }
  }
  // The base becomes the later of the two last timestamps.
  void CalcBaseTimestamp() {
    BaseTimestamp =
        LastAudioTimestamp > LastVideoTimestamp ? LastAudioTimestamp : LastVideoTimestamp;
  }
  uint32_t BaseTimeStamp() const { return BaseTimestamp; }

 private:
  mutable std::mutex lock_;
  Clock::duration timeout_;

 public:
  Clock::time_point PreTime;  // guarded by lock_
  uint32_t BaseTimestamp = 0;
  uint32_t LastVideoTimestamp = 0;
  uint32_t LastAudioTimestamp = 0;
};

}  // namespace corvex::relay::media::av
