// The JSON text of a libp2p address record, as the peer table stores it:
//
//   {"Addrs":["/ip4/127.0.0.1/tcp/4001"],"ID":"12D3KooW..."}
//
// "Addrs" (the multiaddress texts, null for none) comes before "ID" (the base58 text of
// the peer ID).
//
// Thread safety: functions of their arguments only.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/libp2p/addr_info.h"

namespace corvex::p2pl::peer {

std::string AddrInfoToJSON(const libp2p::AddrInfo& info);
// Refuses text that is no JSON object, an ID that is not a peer ID's base58 text and an
// address that is not multiaddress text.
Expected<libp2p::AddrInfo> AddrInfoFromJSON(std::string_view text);

}  // namespace corvex::p2pl::peer
