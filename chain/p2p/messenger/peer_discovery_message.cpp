/*
 * Turns channel 8's message into its RLP bytes and back, passing codec errors on to the caller.
 */
#include "chain/p2p/messenger/peer_discovery_message.h"

namespace corvex::p2p::messenger {

Expected<common::Bytes> EncodePeerDiscoveryMessage(const PeerDiscoveryMessage& m) {
  auto b = rlp::EncodeToBytes(m);
  if (!b) return Fail(b.error());
  return common::Bytes(b->begin(), b->end());
}

Expected<PeerDiscoveryMessage> DecodePeerDiscoveryMessage(std::span<const uint8_t> bytes) {
  PeerDiscoveryMessage m;
  if (auto st = rlp::DecodeBytes(bytes, &m); !st) return Fail(st.error());
  // A null Addr is refused here because the reply handler dereferences each entry's address
  // unchecked.
  for (const auto& a : m.Addresses) {
    if (!a.Addr) return Fail(Error("rlp: missing address in peer.PeerIDAddress"));
  }
  return m;
}

}  // namespace corvex::p2p::messenger
