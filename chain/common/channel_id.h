// ChannelIDEnum: the one-byte channel numbers of the chain node's peer-to-peer layer.
//
// Every channel message, every packet on the wire and every handler registration names
// one. What each channel carries:
//
//   1 checkpoint, 2 header, 3 block, 4 proposal, 6 vote, 7 transaction, 10 sentrix,
//   12 Ostrel vote, 13 aggregated Ostrel votes: the chain channels, served by the sync
//      manager (which acts only on data responses of 2, 3, 4 and 12);
//   5 CC: served by the sync manager too, but no connection opens it, so nothing can
//      be sent or received on it;
//   8 peer discovery: peer address requests and replies;
//   9 ping: ping (0x00) and pong (0x01), handled by the connection itself;
//   11 NAT mapping: a node's new external port.
//
// A value of the type is a plain number so that a peer's byte passes through unchanged;
// numbers without a name are simply channels that nothing serves.
//
// Thread safety: constants only.
#pragma once

#include <array>
#include <cstdint>

namespace corvex::common {

using ChannelIDEnum = uint8_t;

inline constexpr ChannelIDEnum ChannelIDInvalid = 0;
inline constexpr ChannelIDEnum ChannelIDCheckpoint = 1;
inline constexpr ChannelIDEnum ChannelIDHeader = 2;
inline constexpr ChannelIDEnum ChannelIDBlock = 3;
inline constexpr ChannelIDEnum ChannelIDProposal = 4;
inline constexpr ChannelIDEnum ChannelIDCC = 5;
inline constexpr ChannelIDEnum ChannelIDVote = 6;
inline constexpr ChannelIDEnum ChannelIDTransaction = 7;
inline constexpr ChannelIDEnum ChannelIDPeerDiscovery = 8;
inline constexpr ChannelIDEnum ChannelIDPing = 9;
inline constexpr ChannelIDEnum ChannelIDSentrix = 10;
inline constexpr ChannelIDEnum ChannelIDNATMapping = 11;
inline constexpr ChannelIDEnum ChannelIDOstrelVote = 12;
inline constexpr ChannelIDEnum ChannelIDAggregatedOstrelVotes = 13;

// The twelve channels that every connection opens, in number order: all named channels
// but ChannelIDInvalid and ChannelIDCC.
inline constexpr std::array<ChannelIDEnum, 12> kConnectionChannelIDs = {
    ChannelIDCheckpoint,    ChannelIDHeader,     ChannelIDBlock,
    ChannelIDProposal,      ChannelIDVote,       ChannelIDTransaction,
    ChannelIDPeerDiscovery, ChannelIDPing,       ChannelIDSentrix,
    ChannelIDNATMapping,    ChannelIDOstrelVote, ChannelIDAggregatedOstrelVotes};

}  // namespace corvex::common
