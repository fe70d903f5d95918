// Messenger: the chain node's network over a libp2p host and a publish/subscribe
// instance, beside the TCP messenger. Broadcasts go out as pubsub messages on the
// channel's topic; sends and neighbour broadcasts travel over libp2p streams to single
// peers, on one long-lived chunked stream per channel (p2p.reuseStream, the default) or on
// a stream per message. Every received message goes to the handler of its channel.
//
// Names on the wire: for channel c the stream protocol ID and the topic are both
// protocolPrefix followed by c in decimal. Direction: this node opens the channel
// streams to a peer exactly when its ID text compares greater than the peer's.
//
// Life cycle: register the handlers, Start, then Stop and Wait. The host's connection
// notices feed the process loop (NotifyNewPeer); what reports a dead or failed
// connection calls NotifyPeerDead and NotifyPeerError.
//
// Threads: the process loop, the connectivity checks, a thread per dial, one reader per
// topic and per long-lived stream (an inbound stream's reader runs on the host's handler
// thread, which keeps the stream open), a thread per target of BroadcastToNeighbors.
//
// Thread safety: every operation may be called from any thread; handlers are registered
// before Start. *options.host must outlive the messenger.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chain/p2p/message_handler.h"
#include "chain/p2pl/dht.h"
#include "chain/p2pl/network.h"
#include "chain/p2pl/peer/peer_table.h"
#include "chain/p2pl/pubsub.h"
#include "chain/p2pl/transport/buffered_stream.h"
#include "platform/libp2p/addr_info.h"
#include "platform/libp2p/host/host.h"
#include "platform/sync/chan.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"
#include "platform/sync/waitgroup.h"

namespace leveldb {
class DB;
}

namespace corvex::p2pl::messenger {

struct MessengerConfig {
  std::string networkProtocol;  // kept; nothing reads it
};

struct MessengerOptions {
  libp2p::host::Host* host = nullptr;
  std::shared_ptr<PubSub> pubsub;  // none: Publish and Broadcast fail, no topic readers
  std::shared_ptr<DHT> dht;        // none: no periodic bootstrap
  std::string protocolPrefix;
  std::vector<libp2p::AddrInfo> seedPeers;
  bool seedPeerOnly = false;
  std::shared_ptr<leveldb::DB> peerDB;  // the peer table's store; none keeps nothing
  MessengerConfig config;
  // Receive buffers in the two pools: of 12 MiB for blocks and proposals, 1 MiB else.
  size_t blockBuffers = 2;
  size_t normalBuffers = 8;
};

class Messenger : public Network {
 public:
  explicit Messenger(MessengerOptions options);
  ~Messenger() override;
  Messenger(const Messenger&) = delete;
  Messenger& operator=(const Messenger&) = delete;

  std::shared_ptr<sync::Chan<bool>> Broadcast(const p2p::types::Message& message,
                                              bool skipNimbarNode) override;
  std::shared_ptr<sync::Chan<bool>> BroadcastToNeighbors(const p2p::types::Message& message,
                                                         int64_t maxNumPeersToBroadcast,
                                                         bool skipNimbarNode) override;
  std::string ID() override;
  bool PeerExists(const std::string& peerID) override;
  std::vector<std::string> PeerURLs(bool skipNimbarNode) override;
  std::vector<std::string> Peers(bool skipNimbarNode) override;
  Status Publish(const p2p::types::Message& message) override;
  void RegisterMessageHandler(std::shared_ptr<p2p::MessageHandler> msgHandler) override;
  bool Send(const std::string& peerID, const p2p::types::Message& message) override;

  Status Start(const sync::Context& ctx) override;
  void Stop() override;
  void Wait() override;

  // Connection notices, taken by the process loop.
  void NotifyNewPeer(const libp2p::PeerId& id);
  void NotifyPeerDead(const libp2p::PeerId& id);
  void NotifyPeerError(const libp2p::PeerId& id);

  // The protocol ID and topic of a channel.
  std::string ProtocolOf(corvex::common::ChannelIDEnum channel) const;
  // The neighbour sample: seeds first, then a random sample of the other table peers.
  std::vector<std::string> samplePeers(int64_t maxNumPeers);
  peer::PeerTable& PeerTable() { return peerTable_; }

 private:
  enum class EventKind { kNew, kDead, kError };
  struct Event {
    EventKind kind;
    libp2p::PeerId id;
  };

  std::shared_ptr<p2p::MessageHandler> HandlerOf(corvex::common::ChannelIDEnum channel) const;
  bool IsSeed(const libp2p::PeerId& id) const;
  bool IsOutboundTo(const libp2p::PeerId& id) const;
  std::shared_ptr<peer::Peer> NewPeer(libp2p::AddrInfo info, bool outbound);
  void AttachHandlersToPeer(const std::shared_ptr<peer::Peer>& p);
  std::shared_ptr<transport::BufferedStream> WrapStream(
      std::shared_ptr<common::ReadWriteCloser> raw, corvex::common::ChannelIDEnum channel,
      const std::weak_ptr<peer::Peer>& owner, const libp2p::PeerId& remote);
  void HandleStream(corvex::common::ChannelIDEnum channel,
                    std::shared_ptr<libp2p::host::YamuxStream> stream,
                    const libp2p::PeerId& remote);
  void ReadMessages(std::shared_ptr<transport::BufferedStream> stream,
                    corvex::common::ChannelIDEnum channel, const libp2p::PeerId& remote);
  void ReadTopic(corvex::common::ChannelIDEnum channel, std::shared_ptr<Subscription> sub);
  // Parses and handles a topic message; false on a parse error, which ends the reader.
  bool Deliver(corvex::common::ChannelIDEnum channel, const libp2p::PeerId& from,
               std::span<const uint8_t> bytes);
  // Connects to the first of the record's addresses that answers.
  Status Dial(const libp2p::AddrInfo& info, const sync::Context& ctx);
  // Dial, logging a failure.
  void Connect(const libp2p::AddrInfo& info, const sync::Context& ctx);
  void ProcessLoop(sync::Context ctx);
  void OnNewPeer(const libp2p::PeerId& id);
  void MaintainConnectivity(sync::Context ctx);
  void MaintainSeedsConnectivity();
  void MaintainSufficientConnections();
  void CountBytes(corvex::common::ChannelIDEnum channel, size_t n);

  MessengerOptions opts_;
  libp2p::host::Host* host_;
  std::map<libp2p::PeerId, libp2p::AddrInfo> seedPeers_;
  peer::PeerTable peerTable_;

  mutable std::mutex handlersMu_;
  std::map<corvex::common::ChannelIDEnum, std::shared_ptr<p2p::MessageHandler>> msgHandlerMap_;

  sync::Chan<Event> events_{1024};
  uint64_t connectedHandler_ = 0;
  uint64_t disconnectedHandler_ = 0;

  transport::BufferPool msgBlockBufferPool_;
  transport::BufferPool msgNormalBufferPool_;

  bool statsEnabled_ = false;
  std::mutex statsLock_;
  std::map<corvex::common::ChannelIDEnum, uint64_t> statsCounter_;

  sync::Context ctx_;  // the messenger's own: streams, readers, dials
  sync::CancelFunc cancel_;
  sync::Context parentCtx_;  // the context given to Start
  sync::Context::CallbackId parentCallback_ = 0;
  sync::CancelFunc cancelRun_;  // ends the threads that run on Start's context
  std::atomic<bool> started_{false};

  sync::WaitGroup handlerCalls_;  // stream handler calls under way on host threads
  sync::TaskGroup dials_;         // the connection attempts: what Wait waits for
  sync::TaskGroup tasks_;         // every other thread; last, so joined first
};

}  // namespace corvex::p2pl::messenger
