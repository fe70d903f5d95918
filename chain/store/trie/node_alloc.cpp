#include "chain/store/trie/node_alloc.h"

#include <array>

namespace corvex::trie::node_alloc {

namespace {

constexpr size_t kGrain = 16;
constexpr size_t kMaxCachedSize = 1024;  // larger blocks are not cached
constexpr size_t kMaxCachedBytes = 2u << 20;

struct FreeBlock {
  FreeBlock* next;
};

struct Lists {
  std::array<FreeBlock*, kMaxCachedSize / kGrain + 1> head{};
  std::array<size_t, kMaxCachedSize / kGrain + 1> bytes{};
  ~Lists();
};

// Whether this thread's lists are usable: false before they are made and after they are
// gone (a node freed by another thread-local object's destructor at thread exit).
thread_local bool live = false;

Lists& ThreadLists() {
  thread_local Lists lists;
  live = true;
  return lists;
}

Lists::~Lists() {
  live = false;
  for (FreeBlock* b : head) {
    while (b) {
      FreeBlock* next = b->next;
      ::operator delete(b);
      b = next;
    }
  }
}

size_t ClassOf(size_t size) { return (size + kGrain - 1) / kGrain; }

}  // namespace

void* Allocate(size_t size) {
  if (size <= kMaxCachedSize) {
    Lists& l = ThreadLists();
    size_t c = ClassOf(size);
    if (FreeBlock* b = l.head[c]) {
      l.head[c] = b->next;
      l.bytes[c] -= c * kGrain;
      return b;
    }
    return ::operator new(c* kGrain);
  }
  return ::operator new(size);
}

void Deallocate(void* p, size_t size) noexcept {
  if (size <= kMaxCachedSize && live) {
    Lists& l = ThreadLists();
    size_t c = ClassOf(size);
    if (l.bytes[c] + c * kGrain <= kMaxCachedBytes) {
      auto* b = static_cast<FreeBlock*>(p);
      b->next = l.head[c];
      l.head[c] = b;
      l.bytes[c] += c * kGrain;
      return;
    }
  }
  ::operator delete(p);
}

}  // namespace corvex::trie::node_alloc
