/*
 * Recycles words within a run and whole pools between runs; both stores hand out the item added
 * last and make a new one when empty.
 */
#include "chain/vm/int_pool.h"

namespace corvex::vm {

Word intPool::get() {
  if (pool_.len() > 0) return pool_.pop();
  return Word();
}

void intPool::put(std::initializer_list<Word> xs) {
  put(std::span<const Word>(xs.begin(), xs.size()));
}

void intPool::put(std::span<const Word> xs) {
  // Tested once per call, before the loop: a pool of 256 given 10 words grows to 266, and then
  // refuses more until get brings it down to 256.
  if (pool_.len() > kPoolLimit) return;
  for (const Word& x : xs) pool_.push(x);
}

std::unique_ptr<intPool> intPoolPool::get() {
  std::lock_guard<std::mutex> g(lock_);
  if (!pools_.empty()) {
    auto p = std::move(pools_.back());
    pools_.pop_back();
    return p;
  }
  return std::make_unique<intPool>();
}

void intPoolPool::put(std::unique_ptr<intPool> p) {
  std::lock_guard<std::mutex> g(lock_);
  if (pools_.size() < kPoolPoolLimit) pools_.push_back(std::move(p));
}

size_t intPoolPool::size() {
  std::lock_guard<std::mutex> g(lock_);
  return pools_.size();
}

intPoolPool& poolOfIntPools() {
  static intPoolPool* p = new intPoolPool();  // never destroyed: runs may end at exit
  return *p;
}

}  // namespace corvex::vm
