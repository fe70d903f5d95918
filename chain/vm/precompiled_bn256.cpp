// The alt_bn128 precompiles (0x06 to 0x08, EIP-196 and EIP-197), whose prices dropped at
// HeightCheaperBn256. A point that does not decode fails the call with the curve's own
// decoding error.
#include <vector>

#include "chain/crypto/secp256k1/secp256k1.h"
#include "chain/vm/errors.h"
#include "chain/vm/precompiled_eth.h"
#include "chain/vm/precompiled_input.h"
#include "platform/bn254/g1.h"
#include "platform/bn254/g2.h"
#include "platform/bn254/pairing.h"

namespace corvex::vm {
namespace {

// One pairing input is a G1 point followed by a G2 point, 64 + 128 = 192 bytes in the EIP-197
// encoding.
constexpr uint64_t kPairSize = bn254::kG1EncodedSize + bn254::kG2EncodedSize;

bool Cheaper(uint64_t height) { return height >= HeightCheaperBn256; }

std::vector<uint8_t> Encode(bn254::G1& p) {
  const auto m = p.Marshal();
  return std::vector<uint8_t>(m.begin(), m.end());
}

}  // namespace

uint64_t bn256Add::RequiredGas(std::span<const uint8_t>, uint64_t height) const {
  return Cheaper(height) ? 150 : 500;
}

Expected<std::vector<uint8_t>> bn256Add::Run(EVM&, std::span<const uint8_t> input,
                                             const common::Address&, Contract&) const {
  // Short input is filled up with zeros and anything past 128 bytes is ignored. EIP-196 encodes
  // the point at infinity as 64 zero bytes, so a missing second point adds nothing.
  const std::vector<uint8_t> in = getData(input, 0, 2 * bn254::kG1EncodedSize);
  bn254::G1 a, b, sum;
  if (auto r = a.Unmarshal(std::span(in).first(64)); !r) return tl::unexpected(r.error());
  if (auto r = b.Unmarshal(std::span(in).subspan(64)); !r) return tl::unexpected(r.error());
  sum.Add(a, b);
  return Encode(sum);
}

uint64_t bn256ScalarMul::RequiredGas(std::span<const uint8_t>, uint64_t height) const {
  return Cheaper(height) ? 6000 : 40000;
}

Expected<std::vector<uint8_t>> bn256ScalarMul::Run(EVM&, std::span<const uint8_t> input,
                                                   const common::Address&, Contract&) const {
  // 64 bytes of point, then a 32-byte scalar, 96 in all.
  const std::vector<uint8_t> in = getData(input, 0, bn254::kG1EncodedSize + 32);
  bn254::G1 p, product;
  if (auto r = p.Unmarshal(std::span(in).first(64)); !r) return tl::unexpected(r.error());
  // The scalar is passed on as it is read, with no range check here.
  product.ScalarMult(p, crypto::secp256k1::FromBigEndian(std::span(in).subspan(64)));
  return Encode(product);
}

uint64_t bn256Pairing::RequiredGas(std::span<const uint8_t> input, uint64_t height) const {
  // Only whole pairs are priced. Two pairs cost 45000 + 2 * 34000 = 113000 at the lower prices and
  // 100000 + 2 * 80000 = 260000 before.
  const uint64_t k = input.size() / kPairSize;
  return Cheaper(height) ? 45000 + 34000 * k : 100000 + 80000 * k;
}

Expected<std::vector<uint8_t>> bn256Pairing::Run(EVM&, std::span<const uint8_t> input,
                                                 const common::Address&, Contract&) const {
  // Unlike the two operations above, nothing is padded here: a length that is no multiple of the
  // pair size is an error, raised after the gas was charged. Empty input passes with n = 0, for
  // which EIP-197 defines the answer as true.
  if (input.size() % kPairSize != 0) return tl::unexpected(errBadPairingInput);
  const size_t n = input.size() / kPairSize;
  std::vector<bn254::G1> g1(n);
  std::vector<bn254::G2> g2(n);
  for (size_t i = 0; i < n; ++i) {
    const auto pair = input.subspan(i * kPairSize, kPairSize);
    // Pairs are decoded in order, and the first bad point ends the run before any pairing is
    // computed.
    if (auto r = g1[i].Unmarshal(pair.first(bn254::kG1EncodedSize)); !r) {
      return tl::unexpected(r.error());
    }
    if (auto r = g2[i].Unmarshal(pair.subspan(bn254::kG1EncodedSize)); !r) {
      return tl::unexpected(r.error());
    }
  }
  // A product that does not match is a successful call with a false word, not an error.
  const auto& answer = bn254::PairingCheck(g1, g2) ? true32Byte : false32Byte;
  return std::vector<uint8_t>(answer.begin(), answer.end());
}

}  // namespace corvex::vm
