// The node's BLS key, with which the uptime miner signs its Ostrel votes and which the
// staking summary publishes.
//
// It is derived from the node's secp256k1 private key, so that the same node key always
// gives the same BLS key and nothing public does: GenKey's byte source is the 32-byte
// Keccak-256 of the text "corvex bls key v1" followed by the 32-byte private key.
//
// Thread safety: a pure function.
#pragma once

#include "chain/crypto/bls/bls.h"
#include "chain/crypto/keys/keys.h"
#include "platform/error/error.h"

namespace corvex::uptime {

// The tag hashed before the private key.
inline constexpr char kBlsKeyDerivationTag[] = "corvex bls key v1";

// An error when the node key is empty.
Expected<crypto::bls::SecretKey> DeriveBlsKey(const crypto::PrivateKey& nodeKey);

}  // namespace corvex::uptime
