/*
 * Keeps one TCP port mapped through a gateway device and turns changes of the external port into
 * broadcasts, while the receive side writes other nodes' ports into the peer table. Discovery
 * stores or clears the device, and Start launches the renewal loop only if one is stored by then.
 * Each renewal asks for a mapping, compares the result with eport_ and broadcasts on a difference.
 * The state shared between threads sits under mu_, which is released before calls into the device,
 * the network or the peer table.
 */
#include "chain/p2p/messenger/nat_manager.h"

#include <fmt/format.h>

#include "chain/p2p/logger.h"
#include "chain/p2p/nat/upnp.h"

namespace corvex::p2p::messenger {

using nat::IPText;

NATManager::NATManager(int port, std::chrono::milliseconds pulse) : port_(port), pulse_(pulse) {}

// The renewal loop uses this object's members, so it has to be cancelled and joined before they
// are destroyed.
NATManager::~NATManager() {
  Stop();
  Wait();
}

Status NATManager::DiscoverGateway(const nat::DiscoverOptions& options) {
  Logger().Info("Discovering NAT gateway...");
  auto n = nat::DiscoverGateway(options);
  std::lock_guard lock(mu_);
  if (!n) {
    // A failed search also drops a device found earlier, so NatMapping then falls back to the
    // internal port and Start launches no loop.
    natDevice_.reset();
    Logger().Warnf("Failed to detect the NAT device: {}", n.error().message());
    return Fail(n.error());
  }
  Logger().Infof("NAT type: {}", (*n)->Type());
  natDevice_ = std::move(*n);
  return {};
}

std::pair<int, Status> NATManager::NatMapping(int internalPort) {
  // The raw pointer is used after mu_ is released, so slow gateway calls don't hold up
  // HandleMessage. This relies on DiscoverGateway not replacing the device meanwhile.
  nat::NAT* device = nullptr;
  {
    std::lock_guard lock(mu_);
    device = natDevice_.get();
  }
  if (!device) return {internalPort, Fail(Error("No available NAT device"))};
  // Both addresses are only logged, yet failing to read either one ends the attempt before a port
  // is requested.
  auto internal = device->GetInternalAddress();
  if (!internal) return {internalPort, Fail(internal.error())};
  Logger().Infof("Internal address: {}", IPText(*internal));
  auto external = device->GetExternalAddress();
  if (!external) return {internalPort, Fail(external.error())};
  Logger().Infof("External address: {}", IPText(*external));
  auto port = device->AddPortMapping("tcp", internalPort, "tcp", kNatMappingLifetime);
  if (!port) return {internalPort, Fail(port.error())};
  Logger().Infof("External port for {} is {}", internalPort, *port);
  return {*port, Status{}};
}

void NATManager::SetMessenger(Network* messenger, peer::PeerTable* peerTable) {
  std::lock_guard lock(mu_);
  messenger_ = messenger;
  peerTable_ = peerTable;
}

Status NATManager::Start(const sync::Context& ctx) {
  auto [c, cancel] = sync::WithCancel(ctx);
  std::lock_guard lock(mu_);
  cancel_ = cancel;
  // Having no device is no error for the caller. Stop sets stopped_ under the same lock, so a Stop
  // that came first leaves no loop behind, and a later one finds cancel_ set.
  if (!natDevice_ || stopped_) return {};
  return wg_.Go([this, c = c] {
    // The first renewal comes one pulse after Start.
    while (sync::SleepFor(c, pulse_)) MaintainNATMapping();
  });
}

void NATManager::Stop() {
  sync::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cancel = cancel_;
  }
  if (cancel) cancel();
}

void NATManager::Wait() { wg_.Wait(); }

void NATManager::MaintainNATMapping() {
  // An error does not end the renewal: port is then the internal one and goes through the same
  // comparison. With port_ 7001, results of 30001, 30001 and a refusal give a broadcast of 30001,
  // nothing, then a broadcast of 7001.
  auto [port, err] = NatMapping(port_);
  if (!err) Logger().Warnf("Failed to perform NAT mapping: {}", err.error().message());
  Network* messenger = nullptr;
  {
    std::lock_guard lock(mu_);
    if (port == eport_) return;
    messenger = messenger_;
    eport_ = port;
  }
  if (messenger) {
    types::Message m;
    m.ChannelID = common::ChannelIDNATMapping;
    m.Content = NATMappingMessage{static_cast<uint16_t>(port)};
    messenger->Broadcast(m, false);
  }
  Logger().Debugf("Notify peers with the new external port: {}", port);
}

bool NATManager::HasGateway() const {
  std::lock_guard lock(mu_);
  return natDevice_ != nullptr;
}

int NATManager::eport() const {
  std::lock_guard lock(mu_);
  return eport_;
}

Expected<common::Bytes> NATManager::EncodeMessage(const std::any& message) {
  const auto* m = std::any_cast<NATMappingMessage>(&message);
  if (!m) return Fail(Error("NATManager: message is no NATMappingMessage"));
  auto b = rlp::EncodeToBytes(*m);
  if (!b) return Fail(b.error());
  return common::Bytes(b->begin(), b->end());
}

std::vector<common::ChannelIDEnum> NATManager::GetChannelIDs() {
  return {common::ChannelIDNATMapping};
}

Expected<types::Message> NATManager::ParseMessage(const std::string& peerID,
                                                  common::ChannelIDEnum channelID,
                                                  std::span<const uint8_t> rawMessageBytes) {
  NATMappingMessage m;
  if (auto s = rlp::DecodeBytes(rawMessageBytes, &m); !s) {
    Logger().Errorf("Error decoding NATMappingMessage: {}", s.error().message());
    return Fail(s.error());
  }
  types::Message out;
  out.PeerID = peerID;
  out.ChannelID = channelID;
  out.Content = m;
  return out;
}

Status NATManager::HandleMessage(const types::Message& message) {
  if (message.ChannelID != common::ChannelIDNATMapping) {
    std::string text = fmt::format("Invalid channelID for the NATMappingMessageHandler: {}",
                                   static_cast<int>(message.ChannelID));
    Logger().Error(text);
    return Fail(Error(text));
  }
  const auto* m = std::any_cast<NATMappingMessage>(&message.Content);
  if (!m) return Fail(Error("NATManager: content is no NATMappingMessage"));
  peer::PeerTable* table = nullptr;
  {
    std::lock_guard lock(mu_);
    table = peerTable_;
  }
  // Stays empty both when no table was set and when the table lacks the sender, so both cases end
  // in the same error.
  std::optional<std::string> addr;
  if (table) addr = table->SetPeerPort(message.PeerID, m->EPort);
  if (!addr) {
    std::string text = fmt::format("Cannot find peer {} in the peer table", message.PeerID);
    Logger().Error(text);
    return Fail(Error(text));
  }
  Logger().Debugf("Update peer address for {} - external port: {}, peerAddr: {}", message.PeerID,
                  m->EPort, *addr);
  return {};
}

}  // namespace corvex::p2p::messenger
