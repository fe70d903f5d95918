// Peer: one remote node as the libp2p messenger sees it: its address record and
// direction, one BufferedStream per channel, and the hooks the messenger attaches (stream
// creators, encoder, parser, receive and error handlers).
//
// Direction: an outbound peer is one to which this node opens the channel streams
// (OpenStreams, 3 seconds after it is called); an inbound peer records the streams the
// remote node opens (AcceptStream).
//
// Send turns a message into bytes with the encoder and writes it, either queued on the
// channel's long-lived stream (p2p.reuseStream, the default) or on a stream opened for
// this one message.
//
// Thread safety: every method may be called from any thread. The stream map is guarded
// by the peer's mutex; the thread of OpenStreams holds it while it opens all the streams.
// The peer table's lock is taken before a peer's, never after.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "chain/common/bytes.h"
#include "chain/common/channel_id.h"
#include "chain/p2p/types/message.h"
#include "chain/p2pl/common/common.h"
#include "chain/p2pl/transport/buffered_stream.h"
#include "platform/error/error.h"
#include "platform/libp2p/addr_info.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"

namespace corvex::p2pl::peer {

using ChannelIDEnum = corvex::common::ChannelIDEnum;

// A started BufferedStream for the channel; a null one with no error stands for neither.
using StreamCreator =
    std::function<Expected<std::shared_ptr<transport::BufferedStream>>(ChannelIDEnum)>;
// A new raw stream for the channel; null with no error stands for neither.
using RawStreamCreator =
    std::function<Expected<std::shared_ptr<common::ReadWriteCloser>>(ChannelIDEnum)>;
using MessageParser =
    std::function<Expected<p2p::types::Message>(ChannelIDEnum, std::span<const uint8_t>)>;
using MessageEncoder =
    std::function<Expected<corvex::common::Bytes>(ChannelIDEnum, const std::any&)>;
using ReceiveHandler = std::function<Status(const p2p::types::Message&)>;
using ErrorHandler = common::ErrorHandler;

// The channels for which an outbound peer opens streams, in order: every named channel
// but 0, 5 (CC) and 11 (NAT mapping).
inline constexpr std::array<ChannelIDEnum, 11> Channels = {
    corvex::common::ChannelIDCheckpoint,
    corvex::common::ChannelIDHeader,
    corvex::common::ChannelIDBlock,
    corvex::common::ChannelIDProposal,
    corvex::common::ChannelIDVote,
    corvex::common::ChannelIDTransaction,
    corvex::common::ChannelIDPeerDiscovery,
    corvex::common::ChannelIDPing,
    corvex::common::ChannelIDSentrix,
    corvex::common::ChannelIDOstrelVote,
    corvex::common::ChannelIDAggregatedOstrelVotes};

// How long OpenStreams waits before an outbound peer opens its streams.
inline constexpr std::chrono::seconds kOpenStreamsDelay{3};

// The encoder a peer starts with: the RLP of the content, whatever the channel.
Expected<corvex::common::Bytes> defaultMessageEncoder(ChannelIDEnum channelID,
                                                      const std::any& content);

class Peer {
 public:
  Peer(libp2p::AddrInfo addrInfo, bool isOutbound);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const libp2p::PeerId& ID() const { return addrInfo_.id; }
  const std::vector<libp2p::Multiaddr>& Addrs() const { return addrInfo_.addrs; }
  libp2p::AddrInfo AddrInfo() const { return addrInfo_; }
  bool IsOutbound() const { return isOutbound_; }

  // Set before the peer is used from other threads.
  void SetStreamCreator(StreamCreator f) { onStream_ = std::move(f); }
  void SetRawStreamCreator(RawStreamCreator f) { onRawStream_ = std::move(f); }
  void SetMessageParser(MessageParser f) { onParse_ = std::move(f); }
  void SetMessageEncoder(MessageEncoder f) { onEncode_ = std::move(f); }
  void SetReceiveHandler(ReceiveHandler f) { onReceive_ = std::move(f); }
  void SetErrorHandler(ErrorHandler f) { onError_ = std::move(f); }
  const MessageParser& MessageParserHook() const { return onParse_; }
  const ReceiveHandler& ReceiveHandlerHook() const { return onReceive_; }

  // Derives the peer's context from ctx.
  bool Start(const sync::Context& ctx);
  const sync::Context& Context() const { return ctx_; }
  // Joins the thread of OpenStreams.
  void Wait();
  // Keeps a pending OpenStreams from opening, then stops every recorded stream.
  void Stop();

  // Outbound: opens a stream per channel of Channels after 3 seconds, on a thread of its
  // own. Inbound: nothing. Always succeeds.
  Status OpenStreams();
  // Inbound only: the stream replaces (and stops) any held for the channel. An outbound
  // peer ignores the call.
  void AcceptStream(ChannelIDEnum channel, std::shared_ptr<transport::BufferedStream> stream);
  // Stops the channel's stream; it stays recorded, so later sends on it fail.
  void StopStream(ChannelIDEnum channel);
  // Whether the message was queued (reused streams) or written (one stream per message).
  bool Send(ChannelIDEnum channel, const std::any& content);

  // The stream recorded for the channel, or null.
  std::shared_ptr<transport::BufferedStream> Stream(ChannelIDEnum channel) const;

 private:
  void OpenAll();

  const libp2p::AddrInfo addrInfo_;
  const bool isOutbound_;

  mutable std::mutex mutex_;  // guards streamMap_
  std::map<ChannelIDEnum, std::shared_ptr<transport::BufferedStream>> streamMap_;

  StreamCreator onStream_;
  RawStreamCreator onRawStream_;
  MessageParser onParse_;
  MessageEncoder onEncode_ = defaultMessageEncoder;
  ReceiveHandler onReceive_;
  ErrorHandler onError_;

  sync::Context ctx_;
  sync::CancelFunc cancel_;
  // The pending OpenStreams delay: cancelled by Stop.
  sync::Context timerCtx_;
  sync::CancelFunc stopTimer_;

  sync::TaskGroup tasks_;  // last: joined first on destruction
};

}  // namespace corvex::p2pl::peer
