// The identify message, sent on /ipfs/id/1.0.0 and /ipfs/id/push/1.0.0 as one or more
// length-prefixed records:
//   message Identify {
//     bytes publicKey = 1;  repeated bytes listenAddrs = 2;  repeated string protocols = 3;
//     bytes observedAddr = 4;  string protocolVersion = 5;  string agentVersion = 6;
//     bytes signedPeerRecord = 8;
//   }
// Several records merge as protobuf merges: repeated fields add up, later scalars win.
//
// Thread safety: a value.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error/error.h"

namespace corvex::libp2p::host {

struct IdentifyMessage {
  std::optional<std::vector<uint8_t>> public_key;
  std::vector<std::vector<uint8_t>> listen_addrs;
  std::vector<std::string> protocols;
  std::optional<std::vector<uint8_t>> observed_addr;
  std::optional<std::string> protocol_version;
  std::optional<std::string> agent_version;
  std::optional<std::vector<uint8_t>> signed_peer_record;

  std::vector<uint8_t> Marshal() const;
  // Merges the fields of `bytes` into this message.
  Status MergeFrom(std::span<const uint8_t> bytes);
};

}  // namespace corvex::libp2p::host
