/*
 * Cuts outgoing messages into numbered packets, rebuilds incoming ones under a size cap, and picks
 * which channel sends next. The first EmitPacket for a message moves it from queue_ to workspace_,
 * and later calls advance wsPos_ through it; ReceivePacket gathers in the other direction. A
 * sender alternates nextChannel with EmitPacket until nextChannel returns null.
 */
#include "chain/p2p/connection/channel.h"

#include <algorithm>

namespace corvex::p2p::connection {

size_t MaxMessageSize(common::ChannelIDEnum id) {
  if (id == common::ChannelIDBlock || id == common::ChannelIDProposal) return 12582912;
  return 1048576;
}

SendBuffer::SendBuffer(SendBufferConfig config) : config_(config), queue_(config.queueCapacity) {}

bool SendBuffer::Insert(std::vector<uint8_t> message) {
  auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), config_.timeOut);
  // Counted before it can be taken, so the send thread never sees it drop below zero.
  queueSize_.fetch_add(1);
  bool ok = queue_.Send(ctx, std::move(message));
  cancel();
  if (!ok) queueSize_.fetch_sub(1);
  return ok;
}

bool SendBuffer::TryInsert(std::vector<uint8_t> message) {
  queueSize_.fetch_add(1);
  bool ok = queue_.TrySend(std::move(message));
  if (!ok) queueSize_.fetch_sub(1);
  return ok;
}

// Stricter than TryInsert: a message being cut still counts here although it has left queue_. With
// capacity 1 and one message in progress the count is 1, so this is false while TryInsert can
// still succeed.
bool SendBuffer::CanInsert() const {
  return queueSize_.load() < static_cast<int32_t>(config_.queueCapacity);
}

bool SendBuffer::HasData() const { return wsPos_ < workspace_.size() || queue_.Size() > 0; }

Packet SendBuffer::EmitPacket(common::ChannelIDEnum id) {
  Packet p;
  p.ChannelID = id;
  if (wsPos_ >= workspace_.size()) {
    auto next = queue_.TryRecv();
    if (!next) {
      p.IsEOF = 1;
      return p;
    }
    workspace_ = std::move(*next);
    wsPos_ = 0;
  }
  const size_t remaining = workspace_.size() - wsPos_;
  const auto* from = workspace_.data() + wsPos_;
  // Strictly greater, so a 1024-byte message leaves as one final packet with no empty one after
  // it; 1025 bytes give 1024 and then 1.
  if (remaining > maxPayloadSize) {
    p.Bytes.assign(from, from + maxPayloadSize);
    p.IsEOF = 0;
    p.SeqID = chanSeq_++;
    wsPos_ += maxPayloadSize;
    return p;
  }
  p.Bytes.assign(from, from + remaining);
  p.IsEOF = 1;
  p.SeqID = chanSeq_;
  workspace_.clear();
  wsPos_ = 0;
  chanSeq_ = 0;
  // The message stops counting only here, after its last packet; taking it from queue_ left the
  // count alone.
  queueSize_.fetch_sub(1);
  return p;
}

RecvBuffer::RecvBuffer(size_t maxMessageSize, RecvBufferConfig config)
    : config_(config), maxMessageSize_(maxMessageSize) {
  workspace_.reserve(config_.workspaceCapacity);
}

RecvBuffer::Result RecvBuffer::ReceivePacket(const Packet& p) {
  done_ = {};
  if (p.SeqID != chanSeq_) return Result::kOutOfOrder;
  // workspace_ never grows past the cap, so this subtraction cannot wrap.
  if (p.Bytes.size() > maxMessageSize_ - workspace_.size()) {
    workspace_.clear();
    chanSeq_ = 0;
    return Result::kTooLarge;
  }
  workspace_.insert(workspace_.end(), p.Bytes.begin(), p.Bytes.end());
  if (p.IsEOF != 1) {
    chanSeq_++;
    return Result::kGathering;
  }
  // The workspace keeps its capacity for the next message; the finished one moves out.
  message_.swap(workspace_);
  // After the swap this holds the previous message's bytes, which would otherwise lead the next
  // message.
  workspace_.clear();
  chanSeq_ = 0;
  done_ = message_;
  return Result::kComplete;
}

std::optional<size_t> RoundRobinChannelSelector::nextSelectedChannelIndex(
    const ChannelGroup& group) {
  const auto& channels = group.channels();
  const int n = static_cast<int>(channels.size());
  for (int i = 0; i < n; i++) {
    // The search begins just after the last channel chosen and comes to that one last, so a busy
    // channel cannot starve the others. From -1 the first look is at index 0.
    lastUsedChannelIndex = lastUsedChannelIndex + 1 >= n ? 0 : lastUsedChannelIndex + 1;
    if (channels[lastUsedChannelIndex]->sendBuf.HasData()) {
      return static_cast<size_t>(lastUsedChannelIndex);
    }
  }
  return std::nullopt;
}

std::unique_ptr<ChannelGroup> ChannelGroup::New(std::span<const common::ChannelIDEnum> ids,
                                                ChannelGroupConfig config) {
  if (config.selectionStrategy != channelSelectionRoundRobinStrategy) return nullptr;
  std::unique_ptr<ChannelGroup> g(new ChannelGroup());
  g->config_ = config;
  g->channelSelector_ = std::make_unique<RoundRobinChannelSelector>();
  for (auto id : ids) {
    // A repeated ID keeps its first channel; a second would take over the map entry and leave the
    // first unreachable by ID.
    if (g->channelMap_.count(id)) continue;
    g->channels_.push_back(std::make_unique<Channel>(id));
    g->channelMap_[id] = g->channels_.back().get();
  }
  return g;
}

Channel* ChannelGroup::getChannel(common::ChannelIDEnum id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = channelMap_.find(id);
  return it == channelMap_.end() ? nullptr : it->second;
}

Channel* ChannelGroup::nextChannel() {
  auto idx = channelSelector_->nextSelectedChannelIndex(*this);
  return idx ? channels_[*idx].get() : nullptr;
}

}  // namespace corvex::p2p::connection
