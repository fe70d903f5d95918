// CoolOffPool: the inbound listener's memory of which IPs it refuses for now, a
// least-recently-used cache from an IP's text (without port) to the point in time until
// which connections from that IP are turned away.
//
// It holds at most `capacity` IPs; adding one more drops the least recently used. Both a
// lookup and a store count as a use.
//
// Thread safety: every method takes the pool's mutex and may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace corvex::p2p::messenger {

class CoolOffPool {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CoolOffPool(size_t capacity);
  CoolOffPool(const CoolOffPool&) = delete;
  CoolOffPool& operator=(const CoolOffPool&) = delete;

  // Stores (or replaces) the IP's entry.
  void Add(const std::string& ip, Clock::time_point until);
  // The IP's entry, if held.
  std::optional<Clock::time_point> Get(const std::string& ip);
  // Whether the IP is held with a point in time later than now.
  bool Refuses(const std::string& ip, Clock::time_point now);
  size_t Len() const;

 private:
  using Entry = std::pair<std::string, Clock::time_point>;
  const size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace corvex::p2p::messenger
