// NodeInfo: what two chain nodes tell each other first when they meet, and the node's
// own copy of it with its keys.
//
// Wire form: the RLP list [PubKeyBytes as a byte string, Port as an unsigned integer].
// The two key objects are never encoded. For a 65-byte key and port 7001 that is
// 72 bytes:
//
//   F8 46  B8 41 <04 X(32) Y(32)>  82 1B 59
//
// Decoding fills only PubKeyBytes and Port; the peer handshake parses the key into
// PubKey afterwards, and a peer's NodeInfo never holds a private key.
//
// Thread safety: a plain value; the key objects are immutable and shared by copies.
#pragma once

#include <cstdint>

#include "chain/common/bytes.h"
#include "chain/crypto/keys/keys.h"
#include "chain/rlp/rlp.h"

namespace corvex::p2p::types {

struct NodeInfo {
  crypto::PrivateKey PrivKey;  // the node's own key; empty in a peer's NodeInfo
  crypto::PublicKey PubKey;
  // 0x04 followed by the 32-byte big-endian X and Y coordinates.
  common::Bytes PubKeyBytes;
  // The TCP port on which the node wants to be dialled: its listening port, or the
  // external port of its gateway mapping.
  uint16_t Port = 0;
};
CORVEX_RLP_RECORD(NodeInfo, "types.NodeInfo", (PrivKey, "-"), (PubKey, "-"), PubKeyBytes, Port);

// The node's own NodeInfo: the key, its public key, that key's 65-byte form (empty for
// an empty key) and the port.
NodeInfo CreateLocalNodeInfo(const crypto::PrivateKey& privateKey, uint16_t port);

}  // namespace corvex::p2p::types
