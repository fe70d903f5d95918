#include "chain/log/sample.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>

namespace corvex::log {

std::span<std::string> Sample(std::vector<std::string>& entries, int size) {
  if (size < 0) return {};
  static auto* mu = new std::mutex;
  static auto* rng = new std::mt19937_64;
  {
    std::lock_guard<std::mutex> lock(*mu);
    auto now = std::chrono::system_clock::now().time_since_epoch();
    rng->seed(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
    std::shuffle(entries.begin(), entries.end(), *rng);
  }
  size_t n = std::min(entries.size(), static_cast<size_t>(size));
  return std::span<std::string>(entries.data(), n);
}

}  // namespace corvex::log
