#include "relay/media/hls/segment_names.h"

#include <fmt/format.h>

namespace corvex::relay::media::hls {

std::string SegmentNames::Next(const std::string& key) {
  return Next(key, std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count());
}

std::string SegmentNames::Next(const std::string& key, int64_t now) {
  int64_t second = now;
  {
    std::lock_guard lock(mu_);
    if (last_ && second <= *last_) second = *last_ + 1;
    last_ = second;
  }
  return fmt::format("/{}/{}.ts", key, second);
}

}  // namespace corvex::relay::media::hls
