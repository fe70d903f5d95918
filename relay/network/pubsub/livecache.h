// LiveCache: the live router's short memory of each topic's newest messages.
//
// Per topic it keeps a window of `size` slots, newest first, whose sequence numbers (the
// first 8 bytes of `seqno`, big-endian, unsigned) strictly decrease from slot 0. A live
// stream only moves forward, so Put accepts a message only when it is newer than the
// head. Expiry is lazy and judged on slot 0 alone: once the newest entry is `ttl` old the
// whole window empties, at the next operation that names the topic.
//
// Thread safety: every method takes one mutex for its whole run, so any thread may call.
// Messages are shared by reference and never changed after they are cached.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "relay/network/pubsub/pb/rpc.h"
#include "relay/network/pubsub/time_cache.h"

namespace corvex::relay::network::pubsub {

using WireMessagePtr = std::shared_ptr<const pb::Message>;

// The sequence number of a live message: the first 8 bytes of `seqno`, big-endian; none
// when it is shorter.
std::optional<uint64_t> LiveSeq(std::span<const uint8_t> seqno);
// The 8-byte `seqno` of number `v`, as the engine numbers what it publishes.
pb::Bytes SeqnoOf(uint64_t v);

struct LiveCacheEntry {
  WireMessagePtr Message;  // null for an empty slot
  sync::TimePoint Added{};
};

class LiveCache {
 public:
  // `now` defaults to the steady clock.
  LiveCache(size_t size, sync::Duration ttl, NowFunction now = {});
  LiveCache(const LiveCache&) = delete;
  LiveCache& operator=(const LiveCache&) = delete;

  // Stores the message when it names one topic, has an 8-byte `seqno` and is newer than
  // the topic's head.
  bool Put(const WireMessagePtr& msg);
  // The newest sequence number; {0, false} when the window holds nothing.
  std::pair<uint64_t, bool> Peek(const std::string& topic);
  // The newest message's whole `seqno`; {"", false} when the window holds nothing.
  std::pair<std::string, bool> PeekStr(const std::string& topic);
  // Every cached message with sequence number >= start, oldest first.
  std::vector<WireMessagePtr> Get(const std::string& topic, uint64_t start);
  // The newest cached message alone, or nothing.
  std::vector<WireMessagePtr> GetOne(const std::string& topic);

 private:
  // Caller holds mu_.
  void removeExpired(const std::string& topic);

  std::mutex mu_;
  std::map<std::string, std::vector<LiveCacheEntry>> msgs_;
  const size_t size_;
  const sync::Duration ttl_;
  NowFunction now_;
};

}  // namespace corvex::relay::network::pubsub
