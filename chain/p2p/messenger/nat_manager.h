// NATManager: keeps the node's port mapped on its gateway and tells the peers the
// external port, and handles the peers' own notices on channel 11.
//
// With port mapping on, the messenger has it find the gateway and map the node's port
// when it is created (DiscoverGateway, NatMapping); Start then renews the mapping every
// natMappingPulseInterval with a 60-second lifetime and broadcasts a NATMappingMessage on
// channel 11 whenever the announced port changes (the first renewal always does). As
// the handler of channel 11 it sets the sender's port from its NATMappingMessage, under
// the peer table's lock, so the address reads with the new port everywhere.
//
// Wire form of NATMappingMessage (RLP): the list [EPort]; port 30001 is c3 82 75 31.
//
// Thread safety: DiscoverGateway, NatMapping and SetMessenger are called before Start;
// the MessageHandler operations may be called from any receive thread at any time; the
// renewal thread is the only user of the gateway after Start.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "chain/p2p/message_handler.h"
#include "chain/p2p/nat/nat.h"
#include "chain/p2p/network.h"
#include "chain/p2p/peer/peer_table.h"
#include "chain/rlp/rlp.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"

namespace corvex::p2p::messenger {

struct NATMappingMessage {
  uint16_t EPort = 0;
};
CORVEX_RLP_RECORD(NATMappingMessage, "messenger.NATMappingMessage", EPort);

inline constexpr std::chrono::seconds natMappingPulseInterval{60};
inline constexpr std::chrono::seconds kNatMappingLifetime{60};

class NATManager : public MessageHandler {
 public:
  // port: the node's listening port. The pulse is natMappingPulseInterval but in tests.
  explicit NATManager(int port, std::chrono::milliseconds pulse =
                                    std::chrono::milliseconds(natMappingPulseInterval));
  ~NATManager() override;
  NATManager(const NATManager&) = delete;
  NATManager& operator=(const NATManager&) = delete;

  Status DiscoverGateway(const nat::DiscoverOptions& options = {});
  // The external port for internalPort: the mapped port, or internalPort with the first
  // error of the steps.
  std::pair<int, Status> NatMapping(int internalPort);
  // The network to broadcast on and the peer table whose peers' ports are updated; both
  // outlive the manager.
  void SetMessenger(Network* messenger, peer::PeerTable* peerTable);

  Status Start(const sync::Context& ctx);
  void Stop();
  void Wait();

  Expected<common::Bytes> EncodeMessage(const std::any& message) override;
  std::vector<common::ChannelIDEnum> GetChannelIDs() override;
  Status HandleMessage(const types::Message& message) override;
  Expected<types::Message> ParseMessage(const std::string& peerID, common::ChannelIDEnum channelID,
                                        std::span<const uint8_t> rawMessageBytes) override;

  // For tests: whether a gateway is known, and the last announced port.
  bool HasGateway() const;
  int eport() const;

 private:
  void MaintainNATMapping();

  const int port_;
  const std::chrono::milliseconds pulse_;
  mutable std::mutex mu_;
  std::unique_ptr<nat::NAT> natDevice_;
  int eport_ = 0;
  Network* messenger_ = nullptr;
  peer::PeerTable* peerTable_ = nullptr;
  sync::CancelFunc cancel_;
  bool stopped_ = false;
  sync::TaskGroup wg_;
};

}  // namespace corvex::p2p::messenger
