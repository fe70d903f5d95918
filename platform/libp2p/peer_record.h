// Peer record: the addresses a peer says it listens on, signed by it inside an envelope of
// the domain "libp2p-peer-record" with payload type 03 01 (the code 0x0301, as raw bytes).
//
//   message PeerRecord {                (proto3)
//     bytes peer_id = 1;                binary peer ID
//     uint64 seq = 2;                   grows with every new record of the peer
//     repeated AddressInfo addresses = 3;
//   }
//   message AddressInfo { bytes multiaddr = 1; }
//
// Thread safety: PeerRecord is a value; const methods may be called from any number of threads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/error/error.h"
#include "platform/libp2p/crypto/keys.h"
#include "platform/libp2p/multiaddr.h"
#include "platform/libp2p/peer_id.h"

namespace corvex::libp2p {

inline constexpr std::string_view kPeerRecordDomain = "libp2p-peer-record";
inline constexpr uint8_t kPeerRecordPayloadType[] = {0x03, 0x01};

extern const Error kErrPeerRecord;  // kind of "peer record: ..."

struct PeerRecord {
  PeerId peer_id;
  uint64_t seq = 0;
  std::vector<Multiaddr> addresses;

  std::vector<uint8_t> Marshal() const;
  // Addresses of protocols this stack does not know are left out, not fatal: the record is
  // still the peer's, and the addresses it can use are kept.
  static Expected<PeerRecord> Unmarshal(std::span<const uint8_t> bytes);

  // The signed envelope, marshalled. `key` must be the record's peer's key.
  Expected<std::vector<uint8_t>> Seal(const crypto::PrivateKey& key) const;
  // Verifies the envelope, then checks its payload type and that the record's peer ID is the
  // signer's, and only then decodes the record.
  static Expected<PeerRecord> Open(std::span<const uint8_t> envelope);
};

}  // namespace corvex::libp2p
