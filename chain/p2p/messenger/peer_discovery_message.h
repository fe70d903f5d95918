// PeerDiscoveryMessage: the one message of channel 8, a request for peer addresses or a
// reply that offers some.
//
// Wire form (RLP): the list [Type (unsigned), SourcePeerID (text, always sent empty and
// not read), Addresses (list of [ID text, NetAddress])], a NetAddress being [IP as 4 or
// 16 bytes, Port]. A request is always the four bytes c3 01 80 c0.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "chain/common/bytes.h"
#include "chain/p2p/peer/peer_table.h"
#include "chain/rlp/rlp.h"
#include "platform/error/error.h"

namespace corvex::p2p::peer {
CORVEX_RLP_RECORD(PeerIDAddress, "peer.PeerIDAddress", ID, Addr);
}  // namespace corvex::p2p::peer

namespace corvex::p2p::messenger {

using PeerDiscoveryMessageType = uint8_t;
inline constexpr PeerDiscoveryMessageType peerAddressesRequestType = 1;
inline constexpr PeerDiscoveryMessageType peerAddressesReplyType = 2;

struct PeerDiscoveryMessage {
  PeerDiscoveryMessageType Type = 0;
  std::string SourcePeerID;
  std::vector<peer::PeerIDAddress> Addresses;
};
CORVEX_RLP_RECORD(PeerDiscoveryMessage, "messenger.PeerDiscoveryMessage", Type, SourcePeerID,
                  Addresses);

Expected<common::Bytes> EncodePeerDiscoveryMessage(const PeerDiscoveryMessage& m);
// Decodes one whole message from a peer; any other input is an error.
Expected<PeerDiscoveryMessage> DecodePeerDiscoveryMessage(std::span<const uint8_t> bytes);

}  // namespace corvex::p2p::messenger
