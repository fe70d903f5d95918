// Feeds arbitrary bytes to the compressed G1 and G2 decoders and to the chain's
// public-key and signature readers built on them. Whatever they accept must be a point
// of the subgroup that encodes back to the same bytes (for the readers: the leading
// bytes they consumed).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "chain/crypto/bls/bls.h"
#include "platform/bls12381/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace bls = corvex::bls12381;
  std::span<const uint8_t> in(data, size);
  if (auto p = bls::DecompressG1(in)) {
    if (!p->IsOnCurve() || !bls::InSubgroup(*p)) std::abort();
    auto back = bls::CompressG1(*p);
    if (size != back.size() || std::memcmp(back.data(), data, size) != 0) std::abort();
  }
  if (auto q = bls::DecompressG2(in)) {
    if (!q->IsOnCurve() || !bls::InSubgroup(*q)) std::abort();
    auto back = bls::CompressG2(*q);
    if (size != back.size() || std::memcmp(back.data(), data, size) != 0) std::abort();
  }
  // Inputs longer than one point: the leading bytes alone, as callers that read the
  // first value of a longer buffer do.
  if (size > bls::kG2CompressedSize) {
    (void)bls::DecompressG1(in.first(bls::kG1CompressedSize));
    (void)bls::DecompressG2(in.first(bls::kG2CompressedSize));
  }
  namespace cb = corvex::crypto::bls;
  if (auto pk = cb::PublicKeyFromBytes(in)) {
    auto b = pk->ToBytes();
    if (b.size() != 48 || std::memcmp(b.data(), data, 48) != 0) std::abort();
    if (!pk->Copy().Equals(*pk)) std::abort();
  }
  if (auto sig = cb::SignatureFromBytes(in)) {
    auto b = sig->ToBytes();
    if (b.size() != 96 || std::memcmp(b.data(), data, 96) != 0) std::abort();
    if (!sig->Copy().Equals(*sig)) std::abort();
  }
  return 0;
}
