/*
 * Names segments by the second they are requested in and reads that second back from a name.
 */
#include "relay/media/hls/segment_names.h"

#include <fmt/format.h>

#include <charconv>

namespace corvex::relay::media::hls {

std::optional<int64_t> SegmentSecond(std::string_view name) {
  constexpr std::string_view kExt = ".ts";
  const size_t slash = name.rfind('/');
  if (slash == std::string_view::npos || !name.ends_with(kExt)) return std::nullopt;
  std::string_view digits = name.substr(slash + 1, name.size() - slash - 1 - kExt.size());
  // from_chars would accept a leading minus, so the first character must be a digit.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  int64_t second = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), second);
  // Refuses values beyond int64_t and trailing characters, as in 12a.ts.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return second;
}

std::string SegmentNames::Next(const std::string& key) {
  return Next(key, std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count());
}

std::string SegmentNames::Next(const std::string& key, int64_t now) {
  int64_t second = now;
  {
    std::lock_guard lock(mu_);
    // Keeps names unique and rising when two fall in one second or the clock steps back: after
    // 100, a now of 98 gives 101.
    if (last_ && second <= *last_) second = *last_ + 1;
    last_ = second;
  }
  return fmt::format("/{}/{}.ts", key, second);
}

}  // namespace corvex::relay::media::hls
