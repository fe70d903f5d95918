/*
 * Holds each topic's window as a vector whose order is the order of sequence numbers, so the head
 * alone settles both whether a message is new and whether the window has expired. The public
 * methods lock, then clear an expired window before they look at it. Clearing leaves the topic in
 * the map with an empty vector, so lookups check for that as well as for an unknown topic.
 */
#include "relay/network/pubsub/livecache.h"

#include <algorithm>

#include "relay/network/pubsub/log.h"

namespace corvex::relay::network::pubsub {

std::optional<uint64_t> LiveSeq(std::span<const uint8_t> seqno) {
  if (seqno.size() < 8) return std::nullopt;
  uint64_t v = 0;
  // Bytes past the eighth are ignored: 0,0,0,0,0,0,1,2 gives 1 * 256 + 2 = 258, whatever follows.
  for (size_t i = 0; i < 8; i++) v = (v << 8) | seqno[i];
  return v;
}

pb::Bytes SeqnoOf(uint64_t v) {
  pb::Bytes out(8);
  // The index is signed so that the loop can end at -1.
  for (int i = 7; i >= 0; i--, v >>= 8) out[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
  return out;
}

namespace {
// The unchecked dereference relies on Put, which caches no message whose `seqno` is shorter than 8
// bytes.
uint64_t SeqOf(const pb::Message& m) { return *LiveSeq(m.GetSeqno()); }
}  // namespace

LiveCache::LiveCache(size_t size, sync::Duration ttl, NowFunction now)
    : size_(size), ttl_(ttl), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

void LiveCache::removeExpired(const std::string& topic) {
  auto it = msgs_.find(topic);
  if (it == msgs_.end()) return;
  auto& w = it->second;
  // Slot 0 is always the most recent addition, and empty slots count as expired, so one
  // expired head empties the whole window.
  auto now = now_();
  size_t drop = 0;
  while (drop < w.size() && (!w[drop].Message || now - w[drop].Added >= ttl_)) drop++;
  w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(drop));
}

bool LiveCache::Put(const WireMessagePtr& msg) {
  std::lock_guard lock(mu_);
  if (msg->topicIDs.size() != 1) {
    Log().Warn("Message must have exactly one topic");
    return false;
  }
  auto seq = LiveSeq(msg->GetSeqno());
  if (!seq) return false;
  const auto& topic = msg->topicIDs[0];
  removeExpired(topic);
  auto& w = msgs_[topic];
  // A new topic and an expired one both arrive here with no slots and get the full `size_` back,
  // all empty.
  if (w.empty()) w.assign(size_, LiveCacheEntry{});
  if (w[0].Message && SeqOf(*w[0].Message) >= *seq) return false;
  // Moves from the back so that no slot is overwritten before it is moved; with three slots, 9 7 5
  // becomes 12 9 7 when 12 arrives, and 5 is dropped.
  std::move_backward(w.begin(), w.end() - 1, w.end());
  w[0] = LiveCacheEntry{msg, now_()};
  return true;
}

std::pair<uint64_t, bool> LiveCache::Peek(const std::string& topic) {
  std::lock_guard lock(mu_);
  removeExpired(topic);
  auto it = msgs_.find(topic);
  if (it == msgs_.end() || it->second.empty() || !it->second[0].Message) return {0, false};
  return {SeqOf(*it->second[0].Message), true};
}

std::pair<std::string, bool> LiveCache::PeekStr(const std::string& topic) {
  std::lock_guard lock(mu_);
  removeExpired(topic);
  auto it = msgs_.find(topic);
  if (it == msgs_.end() || it->second.empty() || !it->second[0].Message) return {"", false};
  auto s = it->second[0].Message->GetSeqno();
  return {std::string(s.begin(), s.end()), true};
}

std::vector<WireMessagePtr> LiveCache::Get(const std::string& topic, uint64_t start) {
  std::lock_guard lock(mu_);
  removeExpired(topic);
  std::vector<WireMessagePtr> out;
  auto it = msgs_.find(topic);
  if (it == msgs_.end()) return out;
  const auto& w = it->second;
  // Walking from the last slot gives ascending numbers; the unused slots come first and are
  // skipped.
  for (auto e = w.rbegin(); e != w.rend(); ++e) {
    if (e->Message && SeqOf(*e->Message) >= start) out.push_back(e->Message);
  }
  return out;
}

std::vector<WireMessagePtr> LiveCache::GetOne(const std::string& topic) {
  std::lock_guard lock(mu_);
  removeExpired(topic);
  auto it = msgs_.find(topic);
  if (it == msgs_.end() || it->second.empty() || !it->second[0].Message) return {};
  return {it->second[0].Message};
}

}  // namespace corvex::relay::network::pubsub
