// The single-instance guard: the reservation pass byte for byte and in chunks, and a
// guard that holds its port, closes what connects to it and reserves memory.

#include "shell/single_instance.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/http/server_test_util.h"
#include "platform/net/tcp.h"

namespace corvex::shell {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = std::chrono::seconds(30);

TEST(FillReservation, MatchesTheFormulaByteForByte) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{255}, size_t{256}, size_t{1000}, size_t{4097},
                      size_t{70001}}) {
    for (uint8_t j : {uint8_t{0}, uint8_t{1}, uint8_t{70}, uint8_t{255}}) {
      std::vector<uint8_t> buf(size, 0xEE);
      FillReservation(buf.data(), size, j);
      for (size_t i = 0; i < size; ++i) {
        ASSERT_EQ(buf[i], static_cast<uint8_t>((uint64_t{i} * i * j) % 256))
            << "size " << size << " j " << int(j) << " byte " << i;
      }
    }
  }
}

TEST(FillReservation, InChunksStopsWithinAChunk) {
  const size_t size = 3 * kReservationChunk + 1000;  // a short last chunk
  std::vector<uint8_t> buf(size, 0xEE);
  std::stop_source go;
  EXPECT_TRUE(FillReservation(buf.data(), size, 3, go.get_token()));
  for (size_t i : {size_t{0}, size_t{7}, kReservationChunk + 5, size - 1}) {
    EXPECT_EQ(buf[i], static_cast<uint8_t>((uint64_t{i} * i * 3) % 256)) << "byte " << i;
  }
  // Stopped before it begins: nothing of the pass is written.
  std::vector<uint8_t> left(size, 0xEE);
  std::stop_source halt;
  halt.request_stop();
  EXPECT_FALSE(FillReservation(left.data(), size, 3, halt.get_token()));
  EXPECT_EQ(left[7], 0xEE);
  EXPECT_EQ(left[size - 1], 0xEE);
}

TEST(SingleInstanceGuard, HoldsThePortClosesConnectionsAndReservesMemory) {
  // A free port, for the test's own pair of guards.
  uint16_t port;
  {
    auto l = net::TcpListener::Listen({"0.0.0.0", 0});
    ASSERT_TRUE(l);
    port = (*l)->addr().port;
  }
  SingleInstanceGuard first({.port = port, .reserved_bytes = 1 << 16});
  ASSERT_TRUE(first.Take()) << "first guard";
  SingleInstanceGuard second({.port = port, .reserved_bytes = 1 << 16});
  EXPECT_FALSE(second.Take()) << "a second guard took the held port";

  http::testclient::RawClient c(port);
  ASSERT_TRUE(c.ok()) << "the lock port accepts";
  EXPECT_TRUE(c.ClosedWithin(kWait)) << "an accepted connection is left open";

  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (first.passes() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(first.passes(), 1u) << "the memory thread never finished a pass";
  EXPECT_EQ(second.passes(), 0u);
}

// Resident memory of this process in bytes, from /proc (0 where there is none).
size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST(SingleInstanceGuard, TheReservationIsResidentOnceAPassIsDone) {
  // The buffer is written and never read, which a compiler may take as leave to drop it:
  // a finished pass must show as resident memory.
  const size_t before = ResidentBytes();
  if (before == 0) GTEST_SKIP() << "no /proc/self/statm to read resident memory from";
  uint16_t port;
  {
    auto l = net::TcpListener::Listen({"0.0.0.0", 0});
    ASSERT_TRUE(l);
    port = (*l)->addr().port;
  }
  constexpr size_t kReserved = size_t{64} << 20;
  SingleInstanceGuard guard({.port = port, .reserved_bytes = kReserved});
  ASSERT_TRUE(guard.Take());
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (guard.passes() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(guard.passes(), 1u) << "the memory thread never finished a pass";
  const size_t after = ResidentBytes();
  EXPECT_GE(after, before + kReserved * 3 / 4)
      << "resident before " << before << ", after a pass " << after;
}

}  // namespace
}  // namespace corvex::shell
