// MakeNode: trie nodes from a per-thread cache of freed node blocks.
//
// Building a trie makes and drops nodes by the ten thousand (a block's transactions, a
// state update), and the general-purpose allocator spends more time sorting that many
// freed blocks back into its bins than the trie spends on the nodes themselves. Nodes are
// taken instead from per-thread lists of blocks of their own size, which the thread that
// frees a node refills; each list keeps at most kMaxCachedBytes, and past that (or once the
// thread is ending) blocks go back to operator delete.
//
// Thread safety: each thread has its own lists; a node may be freed on any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace corvex::trie {

namespace node_alloc {

void* Allocate(size_t size);
void Deallocate(void* p, size_t size) noexcept;

template <class T>
struct Allocator {
  using value_type = T;
  Allocator() = default;
  template <class U>
  Allocator(const Allocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(Allocate(sizeof(T) * n)); }
  void deallocate(T* p, size_t n) noexcept { Deallocate(p, sizeof(T) * n); }
  template <class U>
  bool operator==(const Allocator<U>&) const {
    return true;
  }
};

}  // namespace node_alloc

template <class T, class... Args>
std::shared_ptr<T> MakeNode(Args&&... args) {
  return std::allocate_shared<T>(node_alloc::Allocator<T>(), std::forward<Args>(args)...);
}

}  // namespace corvex::trie
