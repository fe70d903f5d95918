// The node's summary for staking: a text that ties the node address to its BLS key.
//
//   A  the node address, "0x" and 40 hex digits in the EIP-55 form       42 characters
//   B  the BLS public key, 48 bytes, lower-case hex                       96
//   C  the BLS proof of possession (the key's signature of B's bytes)    192
//   D  the node key's signature (R || S || V, V 0 or 1) over the
//      Keccak-256 of C's 96 bytes                                        130
//   E  the Keccak-256 of the 460 characters A B C D as bytes, hex          64
//
// Summary = A B C D E, 524 characters. The check value E covers the text, not the bytes.
//
// Thread safety: a pure function.
#pragma once

#include <string>

#include "chain/common/address.h"
#include "chain/crypto/bls/bls.h"
#include "chain/crypto/keys/keys.h"
#include "platform/error/error.h"

namespace corvex::rpc::service {

inline constexpr size_t kSummaryLength = 524;

// "Failed to get BLS key: <cause>" for an empty BLS key, "Failed to generate
// signature: <cause>" when the node key cannot sign.
Expected<std::string> NodeSummary(const common::Address& nodeAddress,
                                  const crypto::bls::SecretKey& blsKey,
                                  const crypto::PrivateKey& nodeKey);

}  // namespace corvex::rpc::service
