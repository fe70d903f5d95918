#include "platform/proc/allocator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/testkit/resource_probe.h"

namespace corvex::proc {
namespace {

// Blocks of a few MiB, written and freed on many threads at once, as request bodies are,
// each beside a small allocation that stays: afterwards the process holds about what it
// held before. With glibc's own threshold, which the first large block freed raises past
// them, the arenas kept them (127 MiB more here).
TEST(ReturnLargeBlocks, BlocksFreedOnManyThreadsAreGivenBack) {
  ReturnLargeBlocks();
  constexpr size_t kThreads = 16, kRounds = 4, kBlock = size_t{8} << 20;
  {
    // The block that raises glibc's threshold when it is not fixed.
    auto first = std::make_unique<char[]>(size_t{16} << 20);
    std::memset(first.get(), 1, size_t{16} << 20);
  }
  std::vector<std::unique_ptr<char[]>> kept(kThreads * kRounds);
  const auto before = testkit::ReadResourceUsage(getpid());
  ASSERT_TRUE(before);
  for (size_t round = 0; round < kRounds; round++) {
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; t++) {
      threads.emplace_back([&kept, t, round] {
        auto block = std::make_unique<char[]>(kBlock);
        std::memset(block.get(), 1, kBlock);
        // A small allocation made meanwhile and kept, as a connection's state is: it lies
        // past the large block, so an arena cannot give the block back by trimming its top.
        kept[round * kThreads + t] = std::make_unique<char[]>(64);
      });
    }
    for (auto& t : threads) t.join();
  }
  const auto after = testkit::ReadResourceUsage(getpid());
  ASSERT_TRUE(after);
  EXPECT_LT(after->resident_bytes, before->resident_bytes + (size_t{32} << 20))
      << "resident " << (before->resident_bytes >> 20) << " MiB before, "
      << (after->resident_bytes >> 20) << " MiB after the blocks were freed";
}

}  // namespace
}  // namespace corvex::proc
