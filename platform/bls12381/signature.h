// BLS signatures over BLS12-381 with public keys in G1 and signatures in G2, the
// proof-of-possession scheme of the IETF BLS signature draft as the Ethereum
// ciphersuite uses it: messages are hashed to G2 under a domain separation tag, a
// signature is [sk]H(m), and checks are products of pairings. Keys handed in must be
// decoded (subgroup-checked) or computed points. Signing runs in time independent of
// the secret key. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/bls12381/curve.h"

namespace corvex::bls12381 {

// The tag of the Ethereum ciphersuite (used for signing and, by this system, for
// proofs of possession too).
inline constexpr std::string_view kEthDst = "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_POP_";

// A secret key is usable when it is neither zero nor at or above the group order.
bool SecretKeyValid(const Scalar& sk);
G1 PublicKeyOf(const Scalar& sk);
// [sk]H(msg); nullopt for an unusable key.
std::optional<G2> Sign(const Scalar& sk, std::span<const uint8_t> msg,
                       std::string_view dst = kEthDst);
// The identity is not a valid public key.
bool KeyValidate(const G1& pk);
// e(pk, H(msg)) == e(g1, sig), for a valid key.
bool Verify(const G1& pk, std::span<const uint8_t> msg, const G2& sig,
            std::string_view dst = kEthDst);
// The aggregate check for one message signed by every key (empty key lists fail).
bool FastAggregateVerify(std::span<const G1> pks, std::span<const uint8_t> msg, const G2& sig,
                         std::string_view dst = kEthDst);
// The aggregate check for key i having signed message i (lists of equal, non-zero
// length).
bool AggregateVerify(std::span<const G1> pks, std::span<const std::span<const uint8_t>> msgs,
                     const G2& sig, std::string_view dst = kEthDst);

}  // namespace corvex::bls12381
