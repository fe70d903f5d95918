/*
 * Picks at random with one generator shared by the whole process. Both entry points take its
 * mutex, re-seed and then draw while still holding it, so no other thread can draw or re-seed in
 * between.
 */
#include "chain/log/sample.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>

namespace corvex::log {

namespace {

struct Generator {
  std::mutex mu;
  std::mt19937_64 rng;
  // Under mu.
  void Reseed() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    rng.seed(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  }
};

Generator& ProcessGenerator() {
  static auto* g = new Generator;
  return *g;
}

}  // namespace

std::span<std::string> Sample(std::vector<std::string>& entries, int size) {
  if (size < 0) return {};
  Generator& g = ProcessGenerator();
  {
    std::lock_guard<std::mutex> lock(g.mu);
    g.Reseed();
    std::shuffle(entries.begin(), entries.end(), g.rng);
  }
  // A negative size has already returned, so the cast keeps its value; size 5 on 3 entries gives
  // all 3.
  size_t n = std::min(entries.size(), static_cast<size_t>(size));
  return std::span<std::string>(entries.data(), n);
}

uint64_t ReseedAndDraw(uint64_t n) {
  if (n == 0) return 0;
  Generator& g = ProcessGenerator();
  std::lock_guard<std::mutex> lock(g.mu);
  g.Reseed();
  // The bounds are inclusive, hence n - 1, which would wrap round for n = 0.
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(g.rng);
}

}  // namespace corvex::log
