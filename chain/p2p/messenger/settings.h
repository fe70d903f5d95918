// The p2p.* settings the listener, the discovery parts and the messenger read, each with
// the default that applies when no source sets the key (a test, or a program that has
// not registered the library's defaults).
//
// Thread safety: reads of the process's configuration, which locks itself.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvex::p2p::messenger {

int64_t IntSetting(std::string_view key, int64_t fallback);
bool BoolSetting(std::string_view key, bool fallback);

inline int64_t MaxNumPeers() { return IntSetting("p2p.maxNumPeers", 64); }
inline int64_t MinNumPeers() { return IntSetting("p2p.minNumPeers", 32); }
inline int64_t MaxConnections() { return IntSetting("p2p.maxConnections", 2048); }
inline bool SeedPeerOnly() { return BoolSetting("p2p.seedPeerOnly", false); }
inline bool SeedPeerOnlyOutbound() { return BoolSetting("p2p.seedPeerOnlyOutbound", false); }
inline bool IsBootstrapNode() { return BoolSetting("p2p.isBootstrapNode", false); }
inline bool ConnectionFIFO() { return BoolSetting("p2p.connectionFIFO", false); }
inline bool NatMappingOn() { return BoolSetting("p2p.natMapping", false); }
inline int64_t OwnNodeType() { return IntSetting("node.type", 1); }

}  // namespace corvex::p2p::messenger
