// The one logger of the pubsub engine, its streams, validation and routers.
#pragma once

#include <string>
#include <string_view>

#include "platform/libp2p/peer_id.h"
#include "relay/common/logger.h"

namespace corvex::relay::network::pubsub {

inline const common::Logger& Log() {
  static const common::Logger kLog("Pubsub");
  return kLog;
}

// The key under which a line a peer can trigger over and over spends its budget
// (Log().Limited(PeerKey("unexpected", p)).Warn(...)): one budget per kind of line and peer.
inline std::string PeerKey(std::string_view kind, const libp2p::PeerId& p) {
  std::string key(kind);
  key += ':';
  const auto& b = p.bytes();
  key.append(reinterpret_cast<const char*>(b.data()), b.size());
  return key;
}

}  // namespace corvex::relay::network::pubsub
