// The EIP-196/197 precompile semantics over this folder's handles, for the public vectors
// (tests/vectors/bn254) and the fuzz target: inputs padded or cut to their fixed size, a
// refused point gives no output.
#pragma once

#include <gmpxx.h>

#include <optional>
#include <vector>

#include "platform/bn254/g1.h"
#include "platform/bn254/g2.h"
#include "platform/bn254/pairing.h"

namespace corvex::bn254::testutil {

inline std::vector<uint8_t> Padded(std::vector<uint8_t> in, size_t n) {
  in.resize(n, 0);
  return in;
}

inline std::optional<std::vector<uint8_t>> EcAdd(const std::vector<uint8_t>& input) {
  auto in = Padded(input, 128);
  G1 a, b;
  if (!a.Unmarshal(std::span(in).first(64))) return std::nullopt;
  if (!b.Unmarshal(std::span(in).subspan(64))) return std::nullopt;
  G1 c;
  auto out = c.Add(a, b).Marshal();
  return std::vector<uint8_t>(out.begin(), out.end());
}

inline std::optional<std::vector<uint8_t>> EcMul(const std::vector<uint8_t>& input) {
  auto in = Padded(input, 96);
  G1 a;
  if (!a.Unmarshal(std::span(in).first(64))) return std::nullopt;
  mpz_class k;
  mpz_import(k.get_mpz_t(), 32, 1, 1, 0, 0, in.data() + 64);
  G1 c;
  auto out = c.ScalarMult(a, k).Marshal();
  return std::vector<uint8_t>(out.begin(), out.end());
}

inline std::optional<std::vector<uint8_t>> EcPairing(const std::vector<uint8_t>& in) {
  if (in.size() % 192 != 0) return std::nullopt;
  std::vector<G1> a;
  std::vector<G2> b;
  for (size_t off = 0; off < in.size(); off += 192) {
    G1 p;
    G2 q;
    if (!p.Unmarshal(std::span(in).subspan(off, 64))) return std::nullopt;
    if (!q.Unmarshal(std::span(in).subspan(off + 64, 128))) return std::nullopt;
    a.push_back(p);
    b.push_back(q);
  }
  std::vector<uint8_t> out(32, 0);
  out[31] = PairingCheck(a, b) ? 1 : 0;
  return out;
}

}  // namespace corvex::bn254::testutil
