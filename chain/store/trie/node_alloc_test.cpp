// Nodes from the per-thread caches: a trie made on one thread and dropped on another, or
// dropped while a thread ends (after its caches are gone), frees cleanly (AddressSanitizer
// builds check that), and tries built from reused blocks hash as tries built from fresh ones.
#include "chain/store/trie/node_alloc.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "chain/store/trie/trie.h"

namespace corvex::trie {
namespace {

std::unique_ptr<Trie> Build(int n, uint8_t salt) {
  auto t = std::make_unique<Trie>();
  for (int i = 0; i < n; i++) {
    std::vector<uint8_t> key = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), salt};
    t->Update(key, std::vector<uint8_t>(40 + i % 50, static_cast<uint8_t>(i ^ salt)));
  }
  return t;
}

TEST(NodeAlloc, NodesMayBeFreedOnAnyThreadAndAtThreadExit) {
  const common::Hash want = Build(3000, 1)->Hash();

  // Made on a thread that ends; dropped here, into this thread's caches.
  std::unique_ptr<Trie> moved;
  std::thread([&] {
    moved = Build(3000, 1);
    (void)moved->Hash();
  }).join();
  EXPECT_EQ(moved->Hash(), want) << "a trie whose thread has ended";
  moved.reset();

  // Dropped while its thread ends: the holder was made before the thread's caches, so it
  // goes after them, and its nodes go back to the general allocator.
  std::thread([] {
    thread_local std::unique_ptr<Trie> held;
    held.reset();  // made now, before the first node
    held = Build(3000, 2);
    (void)held->Hash();
  }).join();

  // Built again here from the blocks dropped above: the same root.
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    auto t = Build(3000, 1);
    EXPECT_EQ(t->Hash(), want) << "a trie built from reused blocks";
  }
}

}  // namespace
}  // namespace corvex::trie
