/*
 * Builds the staking summary by signing the BLS proof of possession with the node key, joining the
 * parts as hex and appending a hash of that text.
 */
#include "chain/rpc/service/summary.h"

#include "chain/common/hex.h"
#include "chain/crypto/keys/keccak.h"

namespace corvex::rpc::service {

// The caller must pass the address that belongs to nodeKey, as the two are not compared here.
Expected<std::string> NodeSummary(const common::Address& nodeAddress,
                                  const crypto::bls::SecretKey& blsKey,
                                  const crypto::PrivateKey& nodeKey) {
  if (blsKey.IsEmpty()) return Fail("Failed to get BLS key: the node has no BLS key");
  common::Bytes pub = blsKey.PublicKey().ToBytes();
  common::Bytes pop = blsKey.PopProve().ToBytes();
  // These sizes give the 96 and 192 hex digits that keep each later part at its fixed offset.
  if (pub.size() != 48 || pop.size() != 96) {
    return Fail("Failed to get BLS key: the BLS key is not usable");
  }
  auto sig = nodeKey.Sign(pop);
  if (!sig) return Fail("Failed to generate signature: " + sig.error().message());
  std::string text = nodeAddress.Hex() + common::Bytes2Hex(pub) + common::Bytes2Hex(pop) +
                     common::Bytes2Hex(sig->ToBytes());
  common::Hash check = crypto::Keccak256(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return text + common::Bytes2Hex(check);
}

}  // namespace corvex::rpc::service
