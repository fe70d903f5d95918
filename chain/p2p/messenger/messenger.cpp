/*
 * Builds the chain node's messenger, runs its lifecycle, and moves messages between channel
 * handlers and peer connections. Outgoing messages are queued on the connections of peers found in
 * the peer table; broadcasts first turn the content into bytes through the channel's registered
 * handler. Incoming bytes travel the other way, through callbacks attached to each connection that
 * look the handler up by channel and let it parse and then handle the message. The messenger, the
 * discovery manager and the NAT manager refer to each other by plain pointer, so construction and
 * teardown order matters.
 */
#include "chain/p2p/messenger/messenger.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>

#include "chain/log/sample.h"
#include "chain/p2p/logger.h"
#include "chain/p2p/messenger/peer_discovery_message_handler.h"
#include "chain/p2p/messenger/settings.h"

namespace corvex::p2p::messenger {

Expected<std::unique_ptr<Messenger>> CreateMessenger(
    const crypto::PrivateKey& privKey, const std::vector<std::string>& seedPeerNetAddresses,
    int port, const std::string& addrBookFilePath, bool routabilityRestrict, bool skipUPNP,
    const std::string& networkProtocol, const MessengerOptions& options) {
  // The constructor is private and this function is a friend, so std::make_unique could not be
  // used here.
  std::unique_ptr<Messenger> m(new Messenger());
  // Must be set before the first RegisterMessageHandler call below, because wrapping happens at
  // registration and is not applied afterwards.
  m->interpose_ = options.interpose;
  m->natMgr_ = std::make_shared<NATManager>(port);
  int externalPort = port;
  if (NatMappingOn()) {
    Status st = m->natMgr_->DiscoverGateway();
    if (st) {
      auto [mapped, err] = m->natMgr_->NatMapping(port);
      externalPort = mapped;
      st = err;
    }
    // A failed discovery or mapping is only logged, so a node behind an uncooperative gateway
    // still comes up. If discovery fails, externalPort stays equal to port.
    if (!st) Logger().Warnf("Failed to perform NAT port mapping: {}", st.error().message());
  }
  m->peerTable_ = options.peerTablePath.empty()
                      ? peer::PeerTable::CreatePeerTable()
                      : peer::PeerTable::CreatePeerTable(
                            options.peerTablePath,
                            static_cast<size_t>(IntSetting("p2p.maxNumPersistentPeers", 10)));
  m->nodeInfo_ = types::CreateLocalNodeInfo(privKey, static_cast<uint16_t>(externalPort));
  m->config_ = MessengerConfig{addrBookFilePath, routabilityRestrict, skipUPNP, networkProtocol};
  auto disc = CreatePeerDiscoveryManager(
      m.get(), m->nodeInfo_, addrBookFilePath, routabilityRestrict, seedPeerNetAddresses,
      externalPort, networkProtocol, fmt::format("{}:{}", options.listenHost, port), skipUPNP,
      m->peerTable_.get(), GetDefaultPeerDiscoveryManagerConfig());
  // Returning here destroys the half-built messenger while discMgr_ is still null, which is one
  // reason Stop and Wait check their pointers.
  if (!disc) {
    Logger().Error("Failed to create CreatePeerDiscoveryManager");
    return Fail(disc.error());
  }
  if (port == 0) {
    // A free port was picked: it is the one to announce.
    m->nodeInfo_.Port = (*disc)->inboundPeerListener()->ListenerPort();
    (*disc)->SetNodeInfoPort(m->nodeInfo_.Port);
  }
  (*disc)->SetTimings(options.timings);
  (*disc)->inboundPeerListener()->SetCoolOff(options.coolOff);
  m->SetPeerDiscoveryManager(std::move(*disc));
  // Goes through discMgr_ because the move above left *disc empty.
  m->discMgr_->SetMessenger(m.get());
  m->RegisterMessageHandler(m->discMgr_->peerDiscMsgHandlerShared());
  m->natMgr_->SetMessenger(m.get(), m->peerTable_.get());
  m->RegisterMessageHandler(m->natMgr_);
  return m;
}

Messenger::~Messenger() {
  Stop();
  Wait();
  // The peers go while everything their connections call into is still here.
  // The stored list keeps them for the next start.
  if (peerTable_) {
    // Has to come before the loop, or the deletions would reach the stored list too.
    peerTable_->FreezeStoredPeers();
    for (const auto& p : peerTable_->GetAllPeers(false)) peerTable_->DeletePeer(p->ID());
  }
  // Members are destroyed in reverse order of declaration, which would take peerTable_ before
  // discMgr_. The manager was given a plain pointer to the table, so it is released here while the
  // table still exists.
  discMgr_.reset();
}

void Messenger::SetPeerDiscoveryManager(std::unique_ptr<PeerDiscoveryManager> m) {
  discMgr_ = std::move(m);
}

void Messenger::SetNATManager(std::shared_ptr<NATManager> m) { natMgr_ = std::move(m); }

uint16_t Messenger::ListenPort() const { return discMgr_->inboundPeerListener()->ListenerPort(); }

// Both managers run under one context derived from the caller's, so either the caller or Stop can
// cancel them. If discovery fails to start, the NAT manager is not started and the error is
// returned.
Status Messenger::Start(const sync::Context& ctx) {
  auto [c, cancel] = sync::WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    cancel_ = cancel;
  }
  if (auto st = discMgr_->Start(c); !st) return st;
  if (natMgr_) return natMgr_->Start(c);
  return {};
}

// The cancel function is copied under the lock and called outside it, so nothing triggered by the
// cancellation runs with mu_ held. It is empty if Start was not called. The destructor calls Stop
// again after an explicit Stop.
void Messenger::Stop() {
  sync::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cancel = cancel_;
  }
  if (cancel) cancel();
  if (discMgr_) discMgr_->Stop();
  if (natMgr_) natMgr_->Stop();
}

// Call Stop first: it is what ends the loops being joined here.
void Messenger::Wait() {
  if (discMgr_) discMgr_->Wait();
  if (natMgr_) natMgr_->Wait();
}

std::string Messenger::ID() { return nodeInfo_.PubKey.Address().Hex(); }

bool Messenger::PeerExists(const std::string& peerID) { return peerTable_->PeerExists(peerID); }

std::vector<std::string> Messenger::PeerURLs(bool skipNimbarNode) {
  std::vector<std::string> out;
  for (const auto& p : peerTable_->GetAllPeers(skipNimbarNode)) {
    // Falls back to the connection's remote address for a peer that has no net address.
    out.push_back(p->NetAddress() ? p->NetAddress()->String() : p->GetRemoteAddress());
  }
  return out;
}

std::vector<std::string> Messenger::Peers(bool skipNimbarNode) {
  std::vector<std::string> out;
  for (const auto& p : peerTable_->GetAllPeers(skipNimbarNode)) out.push_back(p->ID());
  return out;
}

void Messenger::RegisterMessageHandler(std::shared_ptr<MessageHandler> msgHandler) {
  // The registry keeps what the wrapper returns, so connections reach the original handler only
  // through it.
  if (interpose_) msgHandler = interpose_(std::move(msgHandler));
  msgHandlerMap_.Register(std::move(msgHandler));
}

// True means the connection accepted the message for sending, not that the peer received it. An
// unknown peer gives false.
bool Messenger::Send(const std::string& peerID, const types::Message& message) {
  auto p = peerTable_->GetPeer(peerID);
  if (!p) return false;
  return p->GetConnection()->QueueMessage(message.ChannelID, message.Content);
}

// A channel without a handler gives null silently, while an encoding failure is also logged. The
// buffer is shared and const so that many send queues can hold it without copying.
std::shared_ptr<const std::vector<uint8_t>> Messenger::Encode(const types::Message& message) {
  auto h = msgHandlerMap_.Get(message.ChannelID);
  if (!h) return nullptr;
  auto b = h->EncodeMessage(message.Content);
  if (!b) {
    Logger().Errorf("Failed to encode message to bytes: {}, error: {}",
                    message.Content.type().name(), b.error().message());
    return nullptr;
  }
  return std::make_shared<const std::vector<uint8_t>>(std::move(*b));
}

std::shared_ptr<sync::Chan<bool>> Messenger::Broadcast(const types::Message& message,
                                                       bool skipNimbarNode) {
  auto peers = peerTable_->GetAllPeers(skipNimbarNode);
  // One slot per peer, so TrySend always finds room and the caller need not be reading yet.
  auto results = std::make_shared<sync::Chan<bool>>(peers.size());
  Logger().Debugf("Broadcasting message to {} peers on channel {}, skipNimbarNode: {}",
                  peers.size(), message.ChannelID, skipNimbarNode);
  // Encoded once; every peer's send queue takes the same bytes without waiting.
  auto bytes = Encode(message);
  for (const auto& p : peers) {
    // If encoding failed, bytes is null and each peer still gets a false result: with 3 peers the
    // caller reads three times false rather than waiting for results that never come.
    results->TrySend(bytes && p->GetConnection()->QueueEncoded(message.ChannelID, bytes));
  }
  return results;
}

std::shared_ptr<sync::Chan<bool>> Messenger::BroadcastToNeighbors(const types::Message& message,
                                                                  int64_t maxNumPeersToBroadcast,
                                                                  bool skipNimbarNode) {
  auto ids = samplePeers(maxNumPeersToBroadcast, skipNimbarNode);
  Logger().Debugf("Broadcasting message to {} neighbors on channel {}, skipNimbarNode: {}",
                  ids.size(), message.ChannelID, skipNimbarNode);
  auto bytes = Encode(message);
  if (bytes) {
    for (const auto& id : ids) {
      // Sampled IDs may have no entry in the table, since a seed is listed whether or not it is
      // connected and a peer can leave after sampling. Those are skipped.
      if (auto p = peerTable_->GetPeer(id)) {
        (void)p->GetConnection()->QueueEncoded(message.ChannelID, bytes);
      }
    }
  }
  // Nothing is ever sent on this channel, so callers must not wait on it for results; Broadcast is
  // the one that reports them.
  return std::make_shared<sync::Chan<bool>>(0);
}

// skipNimbarNode filters only the non-seed peers; seeds are taken regardless.
std::vector<std::string> Messenger::samplePeers(int64_t maxNumPeers, bool skipNimbarNode) {
  std::vector<std::string> out;
  // Seeds first, each appended before the count is checked: a maximum of 0 still gives
  // one seed, as the libp2p messenger does.
  auto seeds = discMgr_->SeedPeerIDs();
  for (const auto& id : seeds) {
    out.push_back(id);
    if (static_cast<int64_t>(out.size()) >= maxNumPeers) return out;
  }
  const std::string self = ID();
  std::vector<std::string> others;
  for (const auto& p : peerTable_->GetAllPeers(skipNimbarNode)) {
    auto id = p->ID();
    // Seeds are already in the output, so a connected seed left in here could be picked twice and
    // sent the message twice.
    if (id != self && !discMgr_->isSeedPeer(id)) others.push_back(std::move(id));
  }
  // With a maximum of 5 and 2 seeds, want is 3. It can be zero or negative only when there are no
  // seeds, because otherwise the loop above has already returned.
  const int64_t want = maxNumPeers - static_cast<int64_t>(seeds.size());
  // The clamp keeps the narrowing to int from wrapping: a want of 4294967296 would typically
  // become 0, but is cut to 2147483647 instead.
  for (auto& id : log::Sample(others, static_cast<int>(std::clamp<int64_t>(want, -1, INT32_MAX)))) {
    out.push_back(std::move(id));
  }
  return out;
}

// The callbacks also capture the messenger by plain pointer, which is why the destructor removes
// the peers before the members go. Handlers are looked up per message, not bound at attach time.
void Messenger::AttachMessageHandlersToPeer(std::shared_ptr<peer::Peer> peer) {
  // The callbacks run on the connection's own threads while the peer lives, so they hold
  // the connection by plain pointer and the peer weakly: a strong reference there would
  // keep the peer alive through its own connection.
  connection::Connection* conn = peer->GetConnection();
  const std::string id = peer->ID();
  std::weak_ptr<peer::Peer> weak = peer;
  conn->SetMessageParser([this, conn, id](common::ChannelIDEnum ch,
                                          std::span<const uint8_t> b) -> Expected<types::Message> {
    auto h = msgHandlerMap_.Get(ch);
    if (!h) {
      auto text = fmt::format("Failed to setup message parser for channelID {}", ch);
      Logger().Error(text);
      // Bytes on a channel this node does not serve end the whole connection, not just the one
      // message.
      conn->stopForError(Error(text));
      return Fail(Error(text));
    }
    return h->ParseMessage(id, ch, b);
  });
  conn->SetMessageEncoder(
      [this](common::ChannelIDEnum ch, const std::any& message) -> Expected<common::Bytes> {
        auto h = msgHandlerMap_.Get(ch);
        // Unlike the parser, this leaves the connection up: the message came from this node, so
        // only that send fails.
        if (!h) return Fail(Error(fmt::format("No message handler for channelID {}", ch)));
        return h->EncodeMessage(message);
      });
  conn->SetReceiveHandler([this, conn, id](const types::Message& m) -> Status {
    auto h = msgHandlerMap_.Get(m.ChannelID);
    if (!h) {
      auto text = fmt::format("Failed to setup message handler for peer {} on channelID {}", id,
                              m.ChannelID);
      Logger().Error(text);
      conn->stopForError(Error(text));
      return Fail(Error(text));
    }
    return h->HandleMessage(m);
  });
  // The discovery manager gets the weak pointer itself, so it must allow for the peer being gone
  // by the time it handles the error.
  conn->SetErrorHandler([this, weak](const std::any&) { discMgr_->OnConnectionError(weak); });
}

}  // namespace corvex::p2p::messenger
