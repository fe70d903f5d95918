// TwoQueueCache: a cache of a fixed number of entries that keeps apart what was seen once
// and what was seen again (the 2Q scheme). New keys enter the "recent" queue; a key that is
// looked up or added again moves to the "frequent" list. When full, the oldest recent entry
// is evicted while the recent queue holds more than its share (a quarter), and its key is
// remembered for a while (up to half the size): if it comes back, it goes straight to
// "frequent". Otherwise the least recently used frequent entry goes. So a flood of one-off
// keys cannot push out the entries that are used again and again.
//
// Thread safety: none; the owner locks.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <utility>

namespace corvex::libp2p::discovery {

template <typename K, typename V>
class TwoQueueCache {
 public:
  explicit TwoQueueCache(size_t size)
      : size_(size), recent_size_(size / 4), ghost_size_(size / 2) {}

  // The value of `key`, which then counts as used again.
  V* Get(const K& key) {
    if (auto it = frequent_idx_.find(key); it != frequent_idx_.end()) {
      frequent_.splice(frequent_.begin(), frequent_, it->second);
      return &it->second->second;
    }
    if (auto it = recent_idx_.find(key); it != recent_idx_.end()) {
      frequent_.splice(frequent_.begin(), recent_, it->second);
      frequent_idx_[key] = frequent_.begin();
      recent_idx_.erase(it);
      return &frequent_.begin()->second;
    }
    return nullptr;
  }

  void Add(const K& key, V value) {
    if (V* v = Get(key)) {
      *v = std::move(value);
      return;
    }
    if (auto g = ghost_idx_.find(key); g != ghost_idx_.end()) {
      ghost_.erase(g->second);
      ghost_idx_.erase(g);
      MakeRoom(true);
      frequent_.emplace_front(key, std::move(value));
      frequent_idx_[key] = frequent_.begin();
      return;
    }
    MakeRoom(false);
    recent_.emplace_front(key, std::move(value));
    recent_idx_[key] = recent_.begin();
  }

  size_t size() const { return recent_.size() + frequent_.size(); }
  bool Contains(const K& key) const {
    return recent_idx_.count(key) > 0 || frequent_idx_.count(key) > 0;
  }

 private:
  using List = std::list<std::pair<K, V>>;
  void MakeRoom(bool from_ghost) {
    if (recent_.size() + frequent_.size() < size_) return;
    if (!recent_.empty() &&
        (recent_.size() > recent_size_ || (recent_.size() == recent_size_ && !from_ghost))) {
      K old = recent_.back().first;
      recent_idx_.erase(old);
      recent_.pop_back();
      ghost_.push_front(old);
      ghost_idx_[old] = ghost_.begin();
      if (ghost_.size() > ghost_size_) {
        ghost_idx_.erase(ghost_.back());
        ghost_.pop_back();
      }
      return;
    }
    if (!frequent_.empty()) {
      frequent_idx_.erase(frequent_.back().first);
      frequent_.pop_back();
    }
  }

  const size_t size_, recent_size_, ghost_size_;
  List recent_, frequent_;  // front: newest
  std::map<K, typename List::iterator> recent_idx_, frequent_idx_;
  std::list<K> ghost_;
  std::map<K, typename std::list<K>::iterator> ghost_idx_;
};

}  // namespace corvex::libp2p::discovery
