/*
 * Keeps a node joined to its configured seeds by dialling them at start and again on a timer.
 * Creation parses the addresses. Start then launches one task per address, seeds and previously
 * stored peers alike, and a loop that later redials seeds only. The tasks share one context and
 * one task group, so cancelling the context ends their sleeps and Wait joins them.
 */
#include "chain/p2p/messenger/seed_peer_connector.h"

#include "chain/log/sample.h"
#include "chain/p2p/logger.h"
#include "chain/p2p/messenger/peer_discovery_manager.h"
#include "chain/p2p/messenger/settings.h"

namespace corvex::p2p::messenger {

namespace {

// The IPv4 bytes of either form, else the IP as held: what "the same IP" compares.
std::vector<uint8_t> IPKey(const netutil::NetAddress& a) {
  auto v4 = a.To4();
  if (!v4.empty()) return {v4.begin(), v4.end()};
  return a.IP;
}

}  // namespace

Expected<std::unique_ptr<SeedPeerConnector>> createSeedPeerConnector(
    PeerDiscoveryManager* discMgr, const std::string& selfNetAddressStr,
    const std::vector<std::string>& seedPeerNetAddressStrs) {
  std::unique_ptr<SeedPeerConnector> c(new SeedPeerConnector(discMgr));
  auto self = netutil::NewNetAddressString(selfNetAddressStr);
  if (!self) {
    Logger().Errorf("Failed to parse the self network address: {}", self.error().message());
    return Fail(self.error());
  }
  c->selfNetAddress_ = *self;
  for (const auto& s : seedPeerNetAddressStrs) {
    auto a = netutil::NewNetAddressString(s);
    // One address that does not parse fails the whole creation; a bad seed is not skipped.
    if (!a) {
      Logger().Errorf("Failed to parse the seed network address: {}", a.error().message());
      return Fail(a.error());
    }
    // The node's own address may stand in the seed list; dropping it here keeps the node from
    // dialling itself.
    if ((*a)->Equals(*c->selfNetAddress_)) continue;
    c->seedPeerNetAddresses_.push_back(*a);
  }
  c->connected_ = std::make_unique<sync::Chan<bool>>(seedPeerNetAddressStrs.size());
  return c;
}

SeedPeerConnector::~SeedPeerConnector() {
  // The tasks hold a raw this, so they must be cancelled and joined before the members go.
  Stop();
  Wait();
}

Status SeedPeerConnector::Start(const sync::Context& ctx) {
  auto [c, cancel] = sync::WithCancel(ctx);
  {
    // Stop may come from another thread (an interrupt during the start).
    std::lock_guard lock(mu_);
    // Set before the first task is launched, because Dial reads ctx_ without the lock.
    ctx_ = c;
    cancel_ = cancel;
  }
  connectToSeedPeers();
  return wg_.Go([this, c = c] { CheckLoop(c); });
}

void SeedPeerConnector::Stop() {
  sync::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
  }
  // Called outside the lock, on a copy; before Start it is empty and Stop does nothing.
  if (cancel) cancel();
}

void SeedPeerConnector::Wait() { wg_.Wait(); }

bool SeedPeerConnector::isASeedPeer(netutil::NetAddress& addr) {
  for (const auto& s : seedPeerNetAddresses_) {
    if (s->Equals(addr)) return true;
  }
  return false;
}

bool SeedPeerConnector::isASeedPeerIgnoringPort(netutil::NetAddress& addr) {
  auto key = IPKey(addr);
  for (const auto& s : seedPeerNetAddresses_) {
    if (IPKey(*s) == key) return true;
  }
  return false;
}

void SeedPeerConnector::connectToSeedPeers() {
  Logger().Info("Connecting to seed and persisted peers...");
  // A copy, so that stored peers are dialled once without becoming seeds.
  std::vector<std::shared_ptr<netutil::NetAddress>> list = seedPeerNetAddresses_;
  if (auto prev = discMgr_->GetPeerTable()->RetrievePreviousPeers()) {
    for (const auto& a : *prev) {
      if (!isASeedPeer(*a)) list.push_back(a);
    }
  }
  for (size_t i : RandomPermutation(list.size())) {
    // A dial no thread can be had for waits for the next check.
    if (!wg_.Go([this, addr = list[i]] { Dial(addr, false); })) break;
  }
}

void SeedPeerConnector::Dial(std::shared_ptr<netutil::NetAddress> addr, bool unlessConnected) {
  if (!sync::SleepFor(ctx_, RandomDialWait(discMgr_->timings()))) return;
  // Asked after the random wait, since the peer may have connected meanwhile.
  if (unlessConnected && discMgr_->GetPeerTable()->PeerAddrExists(*addr)) return;
  auto [p, st] = discMgr_->connectToOutboundPeer(addr, true);
  if (!st) {
    Logger().Warnf("Failed to connect to seed peer {}: {}", addr->String(), st.error().message());
  } else {
    Logger().Infof("Successfully connected to seed peer {}", addr->String());
  }
  (void)connected_->TrySend(static_cast<bool>(st));  // nobody reads it: drop when full
}

// With three seeds, one of them connected, seed-only mode launches three tasks and Dial drops the
// connected one; otherwise that one seed is enough and nothing is dialled.
void SeedPeerConnector::checkSeedPeers() {
  const bool seedOnly = SeedPeerOnly();
  peer::PeerTable* table = discMgr_->GetPeerTable();
  if (!seedOnly) {
    for (const auto& p : table->GetAllPeers(true)) {
      if (p->IsSeed()) return;
    }
  }
  auto perm = RandomPermutation(seedPeerNetAddresses_.size());
  for (size_t k = 0; k < perm.size(); k++) {
    auto addr = seedPeerNetAddresses_[perm[k]];
    // A dial no thread can be had for waits for the next check.
    if (!wg_.Go([this, addr] { Dial(addr, true); })) break;
    if (!seedOnly) break;  // one random seed outside seed-only mode
  }
}

void SeedPeerConnector::CheckLoop(const sync::Context& ctx) {
  // Chosen once; the first check comes a full interval after the start.
  const auto interval = SeedPeerOnly() ? discMgr_->timings().highConnectivityCheck
                                       : discMgr_->timings().lowConnectivityCheck;
  while (sync::SleepFor(ctx, interval)) checkSeedPeers();
}

}  // namespace corvex::p2p::messenger
