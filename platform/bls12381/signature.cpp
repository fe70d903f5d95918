/*
 * Signs and verifies by hashing messages to G2 and testing products of pairings. A signature is
 * the message hash multiplied by the secret key. Verification refuses identity keys before
 * computing any pairing, then pairs keys with message hashes and the negated generator with the
 * signature. The single-message aggregate adds its keys into one and reuses the single-key check.
 */
#include "platform/bls12381/signature.h"

#include <vector>

#include "platform/bls12381/hash_to_curve.h"
#include "platform/bls12381/pairing.h"

namespace corvex::bls12381 {

bool SecretKeyValid(const Scalar& sk) { return !sk.IsZero() && sk.IsBelowOrder(); }

G1 PublicKeyOf(const Scalar& sk) { return MulInG1(G1Generator(), sk); }

std::optional<G2> Sign(const Scalar& sk, std::span<const uint8_t> msg, std::string_view dst) {
  if (!SecretKeyValid(sk)) return std::nullopt;
  return MulInG2(HashToG2(msg, dst), sk);
}

bool KeyValidate(const G1& pk) { return !pk.IsIdentity(); }

bool Verify(const G1& pk, std::span<const uint8_t> msg, const G2& sig, std::string_view dst) {
  if (!KeyValidate(pk)) return false;
  // Negating the generator turns the equality of two pairings into one product that must equal
  // one.
  PairingTerm terms[2] = {{pk, HashToG2(msg, dst)}, {-G1Generator(), sig}};
  return PairingProductIsOne(terms);
}

bool FastAggregateVerify(std::span<const G1> pks, std::span<const uint8_t> msg, const G2& sig,
                         std::string_view dst) {
  if (pks.empty()) return false;
  G1 sum = G1::Identity();
  for (const G1& pk : pks) {
    if (!KeyValidate(pk)) return false;
    sum += pk;
  }
  // Valid keys can still cancel, as pk and -pk do; Verify refuses the identity sum.
  return Verify(sum, msg, sig, dst);
}

bool AggregateVerify(std::span<const G1> pks, std::span<const std::span<const uint8_t>> msgs,
                     const G2& sig, std::string_view dst) {
  if (pks.empty() || pks.size() != msgs.size()) return false;
  std::vector<PairingTerm> terms;
  terms.reserve(pks.size() + 1);
  for (size_t i = 0; i < pks.size(); ++i) {
    if (!KeyValidate(pks[i])) return false;
    terms.push_back({pks[i], HashToG2(msgs[i], dst)});
  }
  terms.push_back({-G1Generator(), sig});
  return PairingProductIsOne(terms);
}

}  // namespace corvex::bls12381
