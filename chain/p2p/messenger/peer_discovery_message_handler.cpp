/*
 * Keeps the node supplied with peers: it asks for addresses, answers such requests and dials what
 * replies offer. Start launches one pulse thread that keeps checking the peer count, while
 * messages come in through ParseMessage and HandleMessage on the callers' threads. A reply must
 * pass TakeReply and the address filter before connectToOutboundPeers starts dials, the path that
 * redials of persisted peers take too. Three mutexes guard separate state (lifecycle and callback,
 * reply records, dials), and none is held during a wait, a send or a dial.
 */
#include "chain/p2p/messenger/peer_discovery_message_handler.h"

#include <fmt/format.h>

#include <algorithm>

#include "chain/p2p/logger.h"
#include "chain/p2p/messenger/peer_discovery_manager.h"
#include "chain/p2p/messenger/seed_peer_connector.h"
#include "chain/p2p/messenger/settings.h"

namespace corvex::p2p::messenger {

Expected<std::shared_ptr<PeerDiscoveryMessageHandler>> createPeerDiscoveryMessageHandler(
    PeerDiscoveryManager* discMgr, const std::string& selfNetAddressStr) {
  std::shared_ptr<PeerDiscoveryMessageHandler> h(new PeerDiscoveryMessageHandler(discMgr));
  auto self = netutil::NewNetAddressString(selfNetAddressStr);
  if (!self) {
    Logger().Errorf("Failed to parse the self network address: {}", self.error().message());
    return Fail(self.error());
  }
  h->selfNetAddress_ = *self;
  return h;
}

// The pulse thread and the dials use this object through a raw pointer, so they must have ended
// before its members are destroyed. Stop comes first, since Wait would otherwise sit on a pulse
// loop that nobody ended.
PeerDiscoveryMessageHandler::~PeerDiscoveryMessageHandler() {
  Stop();
  Wait();
}

Status PeerDiscoveryMessageHandler::Start(const sync::Context& ctx) {
  auto [c, cancel] = sync::WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    ctx_ = c;
    cancel_ = cancel;
  }
  return wg_.Go([this, c = c] { PulseLoop(c); });
}

void PeerDiscoveryMessageHandler::Stop() {
  // cancel_ is copied under the lock and called outside it, so code run by the cancellation may
  // take mu_. Before Start it is empty and Stop does nothing.
  sync::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
}

void PeerDiscoveryMessageHandler::Wait() { wg_.Wait(); }

void PeerDiscoveryMessageHandler::SetDiscoveryCallback(InboundCallback callback) {
  std::lock_guard lock(mu_);
  discoveryCallback_ = std::move(callback);
}

void PeerDiscoveryMessageHandler::PulseLoop(const sync::Context& ctx) {
  // Read once, so a later change of the pulse timing does not reach a running loop. Deadlines step
  // from the previous deadline, not from the end of the run, so the period does not drift by the
  // work's duration.
  const auto interval = discMgr_->timings().pulse;
  auto next = sync::Clock::now() + interval;
  for (;;) {
    if (ctx.WaitUntil(next)) return;
    maintainSufficientConnectivity();
    // Ticks that fell due during the run merge into one, which runs at once.
    next += interval;
    // With a 30 s interval, a run begun at 30 s and ended at 100 s finds next at 60 s. The loop
    // moves it to 120 s, the first tick still ahead, and one step back gives 90 s, which is
    // already due, so the next wait ends at once.
    if (next <= sync::Clock::now()) {
      while (next <= sync::Clock::now()) next += interval;
      next -= interval;
    }
  }
}

size_t PeerDiscoveryMessageHandler::CountPeers() {
  return discMgr_->GetPeerTable()->GetTotalNumPeers(OwnNodeType() == 1);
}

size_t PeerDiscoveryMessageHandler::DialsInFlight() {
  std::lock_guard lock(dialMu_);
  return dialing_.size();
}

void PeerDiscoveryMessageHandler::maintainSufficientConnectivity() {
  peer::PeerTable* table = discMgr_->GetPeerTable();
  auto peers = table->GetAllPeers(OwnNodeType() == 1);
  const size_t n = peers.size();
  if (n == 0) {
    discMgr_->seedPeerConnector()->connectToSeedPeers();
    return;
  }
  const auto sufficient = GetDefaultPeerDiscoveryManagerConfig().SufficientNumPeers;
  if (static_cast<int64_t>(n) >= sufficient) {
    Logger().Infof("Already has sufficient number of peers, numPeers: {}, sufficientNumPeers: {}",
                   n, sufficient);
    return;
  }
  Logger().Info("Attempt to maintain sufficient connectivity...");
  if (auto prev = table->RetrievePreviousPeers()) {
    std::vector<std::shared_ptr<netutil::NetAddress>> missing;
    for (const auto& a : *prev) {
      if (!table->PeerAddrExists(*a)) missing.push_back(a);
    }
    if (!missing.empty()) connectToOutboundPeers(std::move(missing));
  }
  auto perm = RandomPermutation(n);
  // A quarter rounded down, at least one: 8 peers give 200 / 100 = 2, and 3 give 75 / 100 = 0,
  // raised to 1. As n is not 0 here, the result never exceeds n and perm[i] stays in range.
  const size_t numToRequest = std::max<size_t>(1, n * requestPeersAddressesPercent / 100);
  sync::Context ctx;
  {
    std::lock_guard lock(mu_);
    ctx = ctx_;
  }
  for (size_t i = 0; i < numToRequest; i++) {
    if (!sync::SleepFor(ctx, RandomDialWait(discMgr_->timings()))) return;
    requestAddresses(*peers[perm[i]]);
  }
  Logger().Infof("Sent peer discovery requests to {} peers", numToRequest);
}

bool PeerDiscoveryMessageHandler::requestAddresses(peer::Peer& p) {
  PeerDiscoveryMessage m{.Type = peerAddressesRequestType};
  {
    // The peer is recorded before the message is queued, because its reply may arrive on another
    // thread before EnqueueMessage returns and would then count as unsolicited. A full set is
    // emptied whole, after which replies to earlier requests count as unsolicited.
    std::lock_guard lock(replyMu_);
    if (asked_.size() >= kMaxReplyRecords) asked_.clear();
    asked_.insert(p.ID());
  }
  return p.GetConnection()->EnqueueMessage(common::ChannelIDPeerDiscovery, m);
}

bool PeerDiscoveryMessageHandler::TakeReply(const std::string& from) {
  std::lock_guard lock(replyMu_);
  // Erasing the record makes one request cover one reply; a second falls under the rule for
  // unsolicited ones. With a 30 s pulse, unsolicited replies at 0 s, 20 s and 31 s are taken,
  // refused and taken, as a refusal leaves the stored time alone.
  if (asked_.erase(from) > 0) return true;
  const auto now = sync::Clock::now();
  auto it = lastUnsolicited_.find(from);
  if (it != lastUnsolicited_.end() && now - it->second < discMgr_->timings().pulse) return false;
  if (lastUnsolicited_.size() >= kMaxReplyRecords) lastUnsolicited_.clear();
  lastUnsolicited_[from] = now;
  return true;
}

bool PeerDiscoveryMessageHandler::sendAddresses(peer::Peer& p,
                                                std::vector<peer::PeerIDAddress> addrs) {
  PeerDiscoveryMessage m{.Type = peerAddressesReplyType, .Addresses = std::move(addrs)};
  return p.AttemptToSend(common::ChannelIDPeerDiscovery, m);
}

std::vector<common::ChannelIDEnum> PeerDiscoveryMessageHandler::GetChannelIDs() {
  return {common::ChannelIDPeerDiscovery};
}

Expected<common::Bytes> PeerDiscoveryMessageHandler::EncodeMessage(const std::any& message) {
  if (const auto* m = std::any_cast<PeerDiscoveryMessage>(&message)) {
    return EncodePeerDiscoveryMessage(*m);
  }
  return Fail(Error("Invalid message type for the PeerDiscoveryMessageHandler"));
}

Expected<types::Message> PeerDiscoveryMessageHandler::ParseMessage(
    const std::string& peerID, common::ChannelIDEnum channelID,
    std::span<const uint8_t> rawMessageBytes) {
  auto m = DecodePeerDiscoveryMessage(rawMessageBytes);
  if (!m) {
    Logger().Errorf("Error decoding PeerDiscoveryMessage: {}", m.error().message());
    return Fail(m.error());
  }
  // The sender is the peerID the caller gives; the message's own SourcePeerID is not consulted.
  return types::Message{.PeerID = peerID, .ChannelID = channelID, .Content = std::move(*m)};
}

Status PeerDiscoveryMessageHandler::HandleMessage(const types::Message& message) {
  if (message.ChannelID != common::ChannelIDPeerDiscovery) {
    auto text =
        fmt::format("Invalid channelID for the PeerDiscoveryMessageHandler: {}", message.ChannelID);
    Logger().Error(text);
    return Fail(Error(text));
  }
  auto from = discMgr_->GetPeerTable()->GetPeer(message.PeerID);
  if (!from) {
    auto text = fmt::format("Cannot find peer {} in the peer table", message.PeerID);
    Logger().Error(text);
    return Fail(Error(text));
  }
  const auto* m = std::any_cast<PeerDiscoveryMessage>(&message.Content);
  // Content of another type gives a null m and type 0, which lands in default, so the reply case
  // can dereference m unchecked.
  const PeerDiscoveryMessageType type = m ? m->Type : 0;
  switch (type) {
    case peerAddressesRequestType: {
      // Answered on this thread, without waiting: a peer has at most one answer on its
      // way, and a request that finds one still there is dropped and counted. Nothing
      // else a request costs lasts beyond this call.
      if (!from->CanSend(common::ChannelIDPeerDiscovery)) {
        droppedRequests_.fetch_add(1);
        Logger()
            .Limited(message.PeerID)
            .Debugf(
                "Dropped a peer address request from {}: the answer to its last one is on its way",
                message.PeerID);
        return {};
      }
      const bool skipNimbarNode = from->NodeType() == common::NodeTypeBlockchainNode;
      // The channel can fill between CanSend and this send, so a failed send counts as a dropped
      // request too.
      if (!sendAddresses(*from, discMgr_->GetPeerTable()->GetSelection(skipNimbarNode))) {
        droppedRequests_.fetch_add(1);
      }
      return {};
    }
    case peerAddressesReplyType:
      // The reply needs no more of the sender than its ID.
      from.reset();
      // A reply answers a request; one nobody asked for is taken once an interval.
      if (!TakeReply(message.PeerID)) {
        droppedReplies_.fetch_add(1);
        Logger()
            .Limited(message.PeerID)
            .Debugf(
                "Dropped a peer discovery reply from {}: not asked for, and one came this interval",
                message.PeerID);
        return {};
      }
      handlePeerAddressReply(message.PeerID, *m);
      return {};
    default:
      Logger().Error("Invalid PeerDiscoveryMessageType");
      return Fail(Error("Invalid PeerDiscoveryMessageType"));
  }
}

void PeerDiscoveryMessageHandler::handlePeerAddressReply(const std::string& from,
                                                         const PeerDiscoveryMessage& m) {
  // The lines a reply makes spend its sender's budget: a peer's replies cannot fill a disk.
  const auto& log = Logger();
  log.Limited(from).Infof("Received peer discovery reply from {} with {} peer addresses", from,
                          m.Addresses.size());
  const bool seedOnlyOutbound = SeedPeerOnlyOutbound();
  const std::string self = discMgr_->SelfID();
  peer::PeerTable* table = discMgr_->GetPeerTable();
  std::vector<std::shared_ptr<netutil::NetAddress>> kept;
  // An entry's ID is only the sender's claim: it serves to leave out this node and connected
  // peers, and just the address goes on to the dial. With seedOnlyOutbound the seed test comes
  // first, so other addresses are skipped without a log line.
  for (const auto& e : m.Addresses) {
    if (seedOnlyOutbound && !discMgr_->seedPeerConnector()->isASeedPeer(*e.Addr)) continue;
    const bool valid = e.Addr->Valid();
    log.Limited(from).Debugf("Discovered peerID: {}, peerAddress: {}, isValid: {}", e.ID,
                             e.Addr->String(), valid);
    if (valid && e.ID != self && !table->PeerExists(e.ID)) kept.push_back(e.Addr);
  }
  log.Limited(from).Infof("{} out of {} peer addresses are valid", kept.size(), m.Addresses.size());
  if (!kept.empty()) connectToOutboundPeers(std::move(kept));
}

void PeerDiscoveryMessageHandler::connectToOutboundPeers(
    std::vector<std::shared_ptr<netutil::NetAddress>> addrs) {
  const int64_t numPeers = static_cast<int64_t>(CountPeers());
  const int64_t sufficient = GetDefaultPeerDiscoveryManagerConfig().SufficientNumPeers;
  // Dials already on their way count as the peers they may become.
  const int64_t inFlight = static_cast<int64_t>(DialsInFlight());
  // With 10 peers, 32 sufficient and 3 dials in flight, room is min(32 - 10 - 3, 8 - 3) = 5.
  const int64_t room = std::min(sufficient - numPeers - inFlight,
                                static_cast<int64_t>(kMaxDialsInFlight) - inFlight);
  if (room <= 0) {
    Logger().Infof(
        "No need to proactively connect to more peers, numPeers: {}, "
        "sufficientNumPeers: {}",
        numPeers, sufficient);
    return;
  }
  // Ten addresses give 10 * 50 / 100 = 5 and one gives 0, raised to 1; room is at least 1 here, so
  // the raised value fits as well.
  int64_t numToAdd = static_cast<int64_t>(addrs.size()) * peersAddressesSubSamplingPercent / 100;
  numToAdd = numToAdd < 1 ? 1 : std::min(numToAdd, room);
  Logger().Infof("Already has {} peers, attempt to connect to {} discovered peers", numPeers,
                 numToAdd);
  auto perm = RandomPermutation(addrs.size());
  sync::Context ctx = discMgr_->context();
  int64_t started = 0;
  for (size_t i = 0; started < numToAdd && i < perm.size(); i++) {
    auto addr = addrs[perm[i]];
    // One dial to an address at a time, however often the address is offered.
    {
      std::lock_guard lock(dialMu_);
      // An address already in the set is passed over without counting as started, so the loop goes
      // on to the next candidate.
      if (!dialing_.insert(addr->String()).second) continue;
    }
    started++;
    // Without a thread for this dial, the address is free again and the rest of the
    // discovered peers wait for the next reply.
    auto dialing = wg_.Go([this, addr, ctx] {
      // Frees the address on each way out, the cancelled wait included. Declared first, it is
      // destroyed last, so the dial counts as in flight until the callback has returned.
      struct Done {
        PeerDiscoveryMessageHandler* h;
        std::string key;
        ~Done() {
          std::lock_guard lock(h->dialMu_);
          h->dialing_.erase(key);
        }
      } done{this, addr->String()};
      // ctx is the manager's, not the one this handler's Stop cancels, so that Stop ends the pulse
      // loop but not these waits. A cancelled wait returns without the callback, which hears only
      // of dials that were made.
      if (!sync::SleepFor(ctx, RandomDialWait(discMgr_->timings()))) return;
      auto [p, st] = discMgr_->connectToOutboundPeer(addr, true);
      if (!st) {
        Logger().Debugf("Failed to connect to discovery peer {}: {}", addr->String(),
                        st.error().message());
      } else {
        Logger().Infof("Successfully connected to discovery peer {}", addr->String());
      }
      InboundCallback cb;
      {
        std::lock_guard lock(mu_);
        // The copy lets the callback run without mu_, so it may itself call SetDiscoveryCallback.
        cb = discoveryCallback_;
      }
      if (cb) cb(p, st);
    });
    if (!dialing) {
      std::lock_guard lock(dialMu_);
      dialing_.erase(addr->String());
      break;
    }
  }
}

}  // namespace corvex::p2p::messenger
