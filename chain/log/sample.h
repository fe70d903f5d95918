// Sample: a random subset of a list of texts.
//
// Shuffles `entries` in place (a uniform permutation, from the process-wide generator
// re-seeded with the current time in nanoseconds on every call) and gives its first
// min(size, entries.size()) elements; a negative size gives none. The result is a view of
// the caller's list, which stays shuffled.
//
// Thread safety: calls are serialised on the generator; `entries` must not be used by
// another thread meanwhile.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace corvex::log {

std::span<std::string> Sample(std::vector<std::string>& entries, int size);

// A uniform draw from 0 to n - 1 (0 when n is 0) from the same generator, re-seeded the
// same way first.
uint64_t ReseedAndDraw(uint64_t n);

}  // namespace corvex::log
