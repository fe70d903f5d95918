// The channels of a connection: per channel, a send buffer that cuts queued messages
// into packets and a receive buffer that puts packets back together; the group of a
// connection's channels with its round-robin choice of the next channel to send from.
//
// Send side: a message is queued whole (room for queueCapacity, 1, so a channel holds
// at most one message waiting and one being cut), then taken into the workspace and
// sent 1024 bytes a packet, SeqID 0, 1, 2 ... with IsEOF on the last. queueSize counts
// messages queued or in progress.
//
// Receive side: packets of a channel are appended while their SeqID is the one
// expected; a packet out of sequence is dropped and what was gathered stays; IsEOF
// completes the message. A message growing past the channel's cap (12582912 bytes on the
// block and proposal channels, 1048576 on the others) is dropped whole and the channel
// starts over, so a peer cannot make a connection gather without bound.
//
// Thread safety: SendBuffer::Insert, TryInsert and CanInsert may be called from any
// thread; EmitPacket and HasData belong to the connection's send thread. A RecvBuffer
// belongs to the receive thread. ChannelGroup's lookups take its mutex; the selector
// belongs to the send thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "chain/common/bytes.h"
#include "chain/common/channel_id.h"
#include "chain/p2p/connection/packet.h"
#include "platform/sync/chan.h"

namespace corvex::p2p::connection {

struct SendBufferConfig {
  size_t queueCapacity = 1;
  std::chrono::nanoseconds timeOut = std::chrono::seconds(10);
};

struct RecvBufferConfig {
  size_t workspaceCapacity = 4096;
};

// The largest message a channel reassembles.
size_t MaxMessageSize(common::ChannelIDEnum id);

class SendBuffer {
 public:
  explicit SendBuffer(SendBufferConfig config = {});
  SendBuffer(const SendBuffer&) = delete;
  SendBuffer& operator=(const SendBuffer&) = delete;

  // Queues a message, waiting up to timeOut for room; false when the time ran out.
  bool Insert(std::vector<uint8_t> message);
  // Queues it only if there is room now.
  bool TryInsert(std::vector<uint8_t> message);
  // No message queued or in progress.
  bool CanInsert() const;
  // A message is being cut or waits.
  bool HasData() const;
  // The next packet of this channel: the empty packet (IsEOF 1, SeqID 0, no bytes) when
  // nothing waits.
  Packet EmitPacket(common::ChannelIDEnum id);

  int32_t queueSize() const { return queueSize_.load(); }

 private:
  const SendBufferConfig config_;
  std::vector<uint8_t> workspace_;
  size_t wsPos_ = 0;  // bytes of workspace_ already sent
  sync::Chan<std::vector<uint8_t>> queue_;
  std::atomic<int32_t> queueSize_{0};
  uint64_t chanSeq_ = 0;
};

class RecvBuffer {
 public:
  // maxMessageSize: the cap of one reassembled message.
  RecvBuffer(size_t maxMessageSize, RecvBufferConfig config = {});
  RecvBuffer(const RecvBuffer&) = delete;
  RecvBuffer& operator=(const RecvBuffer&) = delete;

  enum class Result {
    kGathering,   // appended; the message goes on
    kComplete,    // the message is whole: Message() until the next packet
    kOutOfOrder,  // dropped: not the SeqID expected
    kTooLarge,    // dropped with all gathered so far: the message passed the cap
  };
  Result ReceivePacket(const Packet& p);
  // The message just completed. The bytes live in the workspace, which the next packet
  // overwrites.
  std::span<const uint8_t> Message() const { return done_; }
  size_t Gathered() const { return workspace_.size(); }
  uint64_t chanSeq() const { return chanSeq_; }

 private:
  const RecvBufferConfig config_;
  const size_t maxMessageSize_;
  std::vector<uint8_t> workspace_;
  std::vector<uint8_t> message_;  // the last complete message
  std::span<const uint8_t> done_;
  uint64_t chanSeq_ = 0;
};

struct ChannelConfig {
  unsigned priority = 0;  // kept, never consulted: all channels are equal
};

struct Channel {
  explicit Channel(common::ChannelIDEnum channel_id)
      : id(channel_id), recvBuf(MaxMessageSize(channel_id)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const common::ChannelIDEnum id;
  SendBuffer sendBuf;
  RecvBuffer recvBuf;
  ChannelConfig config;
};

inline constexpr int channelSelectionRoundRobinStrategy = 1;

struct ChannelGroupConfig {
  int selectionStrategy = channelSelectionRoundRobinStrategy;
};

class ChannelGroup;

class ChannelSelector {
 public:
  virtual ~ChannelSelector() = default;
  // The index of the channel to send from next, or none when no channel has data.
  virtual std::optional<size_t> nextSelectedChannelIndex(const ChannelGroup& group) = 0;
};

class RoundRobinChannelSelector final : public ChannelSelector {
 public:
  std::optional<size_t> nextSelectedChannelIndex(const ChannelGroup& group) override;
  int lastUsedChannelIndex = -1;
};

class ChannelGroup {
 public:
  // None for a strategy other than round robin.
  static std::unique_ptr<ChannelGroup> New(std::span<const common::ChannelIDEnum> ids,
                                           ChannelGroupConfig config = {});
  ChannelGroup(const ChannelGroup&) = delete;
  ChannelGroup& operator=(const ChannelGroup&) = delete;

  // The channel of an ID, or null when the connection has none.
  Channel* getChannel(common::ChannelIDEnum id) const;
  // In creation order.
  const std::vector<std::unique_ptr<Channel>>& channels() const { return channels_; }
  // The next channel to send from (send thread only).
  Channel* nextChannel();

 private:
  ChannelGroup() = default;
  mutable std::mutex mutex_;
  std::map<common::ChannelIDEnum, Channel*> channelMap_;
  std::vector<std::unique_ptr<Channel>> channels_;
  std::unique_ptr<ChannelSelector> channelSelector_;
  ChannelGroupConfig config_;
};

}  // namespace corvex::p2p::connection
