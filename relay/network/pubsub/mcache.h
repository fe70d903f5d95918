// MessageCache: the mesh router's store of recently routed messages, for IHAVE gossip
// about them and for answering IWANT. Messages are kept by ID together with a sliding
// history of heartbeat windows (window 0 the newest); the newest `gossip` windows are
// advertised, and a message leaves the cache when its entry is shifted out of the oldest
// window. The cache keeps the very message objects it is given and copies none.
//
// Thread contract: none; the cache has no lock and is used only on its router's event
// loop.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "relay/network/pubsub/message.h"

namespace corvex::relay::network::pubsub {

struct CacheEntry {
  std::string mid;
  std::vector<std::string> topics;
};

class MessageCache {
 public:
  // A gossip count larger than the history count is a programming error and aborts.
  MessageCache(int gossip, int history);
  MessageCache(const MessageCache&) = delete;
  MessageCache& operator=(const MessageCache&) = delete;

  void SetMsgIdFn(MsgIdFunction fn) { msgID_ = fn; }
  // Stores the message (replacing one with the same ID) and records it in window 0.
  void Put(const std::shared_ptr<const pb::Message>& msg);
  // The message, or null.
  std::shared_ptr<const pb::Message> Get(const std::string& mid) const;
  // The message and how often `peer` has now been handed it (this call counted);
  // null and 0 when the ID is not cached, counting nothing.
  std::pair<std::shared_ptr<const pb::Message>, int> GetForPeer(const std::string& mid,
                                                                const PeerId& peer);
  // The IDs in the advertised windows whose topics name `topic`, newest window first.
  std::vector<std::string> GetGossipIDs(const std::string& topic) const;
  // Drops the oldest window's messages and ages every window by one.
  void Shift();

  size_t size() const { return msgs_.size(); }

 private:
  std::unordered_map<std::string, std::shared_ptr<const pb::Message>> msgs_;
  std::unordered_map<std::string, std::unordered_map<PeerId, int>> peertx_;
  std::vector<std::vector<CacheEntry>> history_;
  int gossip_;
  MsgIdFunction msgID_ = DefaultMsgIdFn;
};

std::unique_ptr<MessageCache> NewMessageCache(int gossip, int history);

}  // namespace corvex::relay::network::pubsub
