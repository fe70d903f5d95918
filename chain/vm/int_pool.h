// intPool: spare words for the instructions of one interpreter run, and intPoolPool, the
// process-wide store of idle pools between runs (poolOfIntPools).
//
// A pool is a stack of words that keep whatever value they last had. put stops taking
// words once the pool holds more than 256, but a single call may take it past that; the
// pool of pools keeps at most 25 idle pools and drops the rest.
//
// Thread safety: an intPool belongs to one interpreter at a time. poolOfIntPools may be
// used from any thread; its get and put hold its mutex.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

#include "chain/vm/stack.h"

namespace corvex::vm {

inline constexpr int kPoolLimit = 256;

class intPool {
 public:
  intPool() = default;
  intPool(const intPool&) = delete;
  intPool& operator=(const intPool&) = delete;

  // A spare word, unchanged, or a new zero.
  Word get();
  // As get, set to zero.
  Word getZero() { return Word(); }
  // Takes every word given when the pool holds 256 or fewer, else none.
  void put(std::initializer_list<Word> xs);
  void put(std::span<const Word> xs);
  int len() const { return pool_.len(); }

 private:
  Stack pool_;
};

class intPoolPool {
 public:
  static constexpr size_t kPoolPoolLimit = 25;

  intPoolPool() { pools_.reserve(kPoolPoolLimit); }
  intPoolPool(const intPoolPool&) = delete;
  intPoolPool& operator=(const intPoolPool&) = delete;

  // The last idle pool, or a new one.
  std::unique_ptr<intPool> get();
  // Keeps p when fewer than 25 are idle; drops it otherwise.
  void put(std::unique_ptr<intPool> p);
  size_t size();

 private:
  std::vector<std::unique_ptr<intPool>> pools_;
  std::mutex lock_;
};

// The process's single pool of pools.
intPoolPool& poolOfIntPools();

}  // namespace corvex::vm
