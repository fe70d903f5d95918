// PeerDiscoveryMessageHandler: the address exchange on channel 8.
//
// Every pulse (30 seconds; the first one interval after Start) while the node has fewer
// than p2p.minNumPeers peers it redials the persisted peers that are not connected and
// asks a quarter of its peers (at least one) for addresses; with no peers at all it
// redials the seeds instead. A reply's valid addresses of peers not yet connected are
// dialled, half of them at most and no more than the room left below p2p.minNumPeers,
// the dials already on their way counted against that room; at most kMaxDialsInFlight
// such dials run at once, and one address is dialled once at a time. A reply counts when
// it answers a request this node sent; of the others, one per peer and pulse interval is
// taken and the rest dropped and counted (DroppedReplies): an unsolicited reply is a
// peer's words steering this node's dials.
// A request is answered with the peer table's random selection, on the receiving thread
// and without waiting: while an answer to a peer is still queued or on its way, that
// peer's further requests are dropped and counted (DroppedRequests).
//
// Thread safety: the MessageHandler operations may be called from any receive thread at
// any time; Start, Stop and Wait from any thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "chain/p2p/message_handler.h"
#include "chain/p2p/messenger/inbound_peer_listener.h"
#include "chain/p2p/messenger/peer_discovery_message.h"
#include "chain/p2p/netutil/net_address.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"

namespace corvex::p2p::messenger {

class PeerDiscoveryManager;

// The most dials of discovered addresses on their way at once.
inline constexpr size_t kMaxDialsInFlight = 8;
// The most peers whose requests and unsolicited replies are remembered.
inline constexpr size_t kMaxReplyRecords = 1024;

class PeerDiscoveryMessageHandler : public MessageHandler {
 public:
  PeerDiscoveryMessageHandler(const PeerDiscoveryMessageHandler&) = delete;
  PeerDiscoveryMessageHandler& operator=(const PeerDiscoveryMessageHandler&) = delete;
  ~PeerDiscoveryMessageHandler() override;

  Status Start(const sync::Context& ctx);
  void Stop();
  void Wait();
  void SetDiscoveryCallback(InboundCallback callback);

  Expected<common::Bytes> EncodeMessage(const std::any& message) override;
  std::vector<common::ChannelIDEnum> GetChannelIDs() override;
  Status HandleMessage(const types::Message& message) override;
  Expected<types::Message> ParseMessage(const std::string& peerID, common::ChannelIDEnum channelID,
                                        std::span<const uint8_t> rawMessageBytes) override;

  // One pulse's work. Blocking: the request waits add up in the calling thread.
  void maintainSufficientConnectivity();
  // Address requests dropped because an answer to their sender was still on its way.
  uint64_t DroppedRequests() const { return droppedRequests_.load(); }
  // Unsolicited replies past one per peer and interval.
  uint64_t DroppedReplies() const { return droppedReplies_.load(); }
  // Dials of discovered addresses started and not yet ended.
  size_t DialsInFlight();

  // Starts dials to some of the addresses (see the header comment).
  void connectToOutboundPeers(std::vector<std::shared_ptr<netutil::NetAddress>> addrs);
  // Asks the peer for addresses (waiting up to 10 s for room), so that its reply counts as
  // asked for.
  bool requestAddresses(peer::Peer& p);

 private:
  friend Expected<std::shared_ptr<PeerDiscoveryMessageHandler>> createPeerDiscoveryMessageHandler(
      PeerDiscoveryManager* discMgr, const std::string& selfNetAddressStr);
  explicit PeerDiscoveryMessageHandler(PeerDiscoveryManager* discMgr) : discMgr_(discMgr) {}

  void PulseLoop(const sync::Context& ctx);
  // Queues the reply without waiting; false when the channel had no room.
  bool sendAddresses(peer::Peer& p, std::vector<peer::PeerIDAddress> addrs);
  void handlePeerAddressReply(const std::string& from, const PeerDiscoveryMessage& m);
  // Counts peers as this node's type asks: Nimbar-type peers left out on a type-1 node.
  size_t CountPeers();
  // Whether a reply from this peer is taken (see the header comment); records it.
  bool TakeReply(const std::string& from);

  PeerDiscoveryManager* const discMgr_;
  std::shared_ptr<netutil::NetAddress> selfNetAddress_;
  std::mutex mu_;  // guards the callback and the lifecycle fields
  InboundCallback discoveryCallback_;
  sync::Context ctx_;
  sync::CancelFunc cancel_;
  std::atomic<uint64_t> droppedRequests_{0};
  std::atomic<uint64_t> droppedReplies_{0};
  std::mutex replyMu_;  // guards asked_ and lastUnsolicited_
  // Peers asked for addresses and not yet answered, and the time of each peer's last
  // unsolicited reply taken. Both are emptied when they pass kMaxReplyRecords.
  std::set<std::string> asked_;
  std::map<std::string, sync::TimePoint> lastUnsolicited_;
  std::mutex dialMu_;              // guards dialing_
  std::set<std::string> dialing_;  // the addresses of the dials on their way
  sync::TaskGroup wg_;  // the pulse thread and the dials of discovered addresses
};

Expected<std::shared_ptr<PeerDiscoveryMessageHandler>> createPeerDiscoveryMessageHandler(
    PeerDiscoveryManager* discMgr, const std::string& selfNetAddressStr);

}  // namespace corvex::p2p::messenger
