/*
 * Builds the node's own NodeInfo, deriving both public key fields from the private key so that
 * they agree.
 */
#include "chain/p2p/types/node_info.h"

namespace corvex::p2p::types {

NodeInfo CreateLocalNodeInfo(const crypto::PrivateKey& privateKey, uint16_t port) {
  NodeInfo info;
  info.PrivKey = privateKey;
  info.PubKey = privateKey.PublicKey();
  info.PubKeyBytes = info.PubKey.ToBytes();
  info.Port = port;
  return info;
}

}  // namespace corvex::p2p::types
