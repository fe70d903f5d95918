/*
 * Keeps messages in a map by ID and, beside it, windows of entries that decide how long each ID
 * lives. Put files an entry in window 0, Shift moves the windows along, and the entries leaving
 * the last one erase their IDs from the map together with the per-peer counts.
 */
#include "relay/network/pubsub/mcache.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace corvex::relay::network::pubsub {

MessageCache::MessageCache(int gossip, int history) : gossip_(gossip) {
  if (gossip > history) {
    std::fputs(fmt::format("invalid parameters for message cache; gossip slots ({}) cannot be "
                           "larger than history slots ({})\n",
                           gossip, history)
                   .c_str(),
               stderr);
    std::abort();
  }
  history_.resize(static_cast<size_t>(history));
}

std::unique_ptr<MessageCache> NewMessageCache(int gossip, int history) {
  return std::make_unique<MessageCache>(gossip, history);
}

void MessageCache::Put(const std::shared_ptr<const pb::Message>& msg) {
  std::string mid = msgID_(*msg);
  // Replaces the message but leaves the earlier history entry in place, so the ID goes when that
  // older entry is shifted out.
  msgs_[mid] = msg;
  if (history_.empty()) return;
  history_[0].push_back(CacheEntry{std::move(mid), msg->topicIDs});
}

std::shared_ptr<const pb::Message> MessageCache::Get(const std::string& mid) const {
  auto it = msgs_.find(mid);
  return it == msgs_.end() ? nullptr : it->second;
}

std::pair<std::shared_ptr<const pb::Message>, int> MessageCache::GetForPeer(const std::string& mid,
                                                                            const PeerId& peer) {
  auto it = msgs_.find(mid);
  if (it == msgs_.end()) return {nullptr, 0};
  int count = ++peertx_[mid][peer];
  return {it->second, count};
}

std::vector<std::string> MessageCache::GetGossipIDs(const std::string& topic) const {
  std::vector<std::string> out;
  // A negative gossip count is raised to 0 first, since the cast would turn it into a huge number.
  size_t windows = std::min(history_.size(), static_cast<size_t>(std::max(gossip_, 0)));
  for (size_t w = 0; w < windows; w++) {
    for (const auto& e : history_[w]) {
      if (std::find(e.topics.begin(), e.topics.end(), topic) != e.topics.end()) {
        out.push_back(e.mid);
      }
    }
  }
  return out;
}

void MessageCache::Shift() {
  if (history_.empty()) return;
  for (const auto& e : history_.back()) {
    msgs_.erase(e.mid);
    peertx_.erase(e.mid);
  }
  // Runs from the oldest window down, so each is moved on before its slot is overwritten.
  for (size_t i = history_.size() - 1; i > 0; i--) history_[i] = std::move(history_[i - 1]);
  history_[0].clear();
}

}  // namespace corvex::relay::network::pubsub
