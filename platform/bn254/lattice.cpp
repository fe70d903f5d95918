/*
 * Splits a scalar into short components by rounding it against a lattice basis, then packs their
 * bits into one digit per position for a joint multiplication. Multi calls Decompose, which
 * divides through Round. Precompute gives the order for filling the table of subset sums that such
 * digits can index.
 */
#include "platform/bn254/lattice.h"

#include "platform/bn254/constants.h"

namespace corvex::bn254 {
namespace {

const mpz_class kHalf = Order >> 1;

}  // namespace

mpz_class BigFromBase10(const std::string& s) {
  mpz_class v;
  if (v.set_str(s, 10) != 0) return 0;
  return v;
}

const Lattice kCurveLattice{
    {{BigFromBase10("147946756881789319000765030803803410728"),
      BigFromBase10("147946756881789319010696353538189108491")},
     {BigFromBase10("147946756881789319020627676272574806254"),
      BigFromBase10("-147946756881789318990833708069417712965")}},
    {BigFromBase10("147946756881789318990833708069417712965"),
     BigFromBase10("147946756881789319010696353538189108491")},
    BigFromBase10("43776485743678550444492811490514550177096728800832068687396408373151616991234"),
};

void Round(mpz_class& num, const mpz_class& denom) {
  mpz_class q, r;
  // Floor division by a positive denominator is the Euclidean one: 0 <= r < denom.
  mpz_fdiv_qr(q.get_mpz_t(), r.get_mpz_t(), num.get_mpz_t(), denom.get_mpz_t());
  // For kCurveLattice, denom is 2n, so the quotient goes up once the fraction passes about a
  // quarter.
  if (r > kHalf) q += 1;
  num = q;
}

std::vector<mpz_class> Lattice::Decompose(const mpz_class& k) const {
  const size_t n = inverse.size();
  std::vector<mpz_class> c(n);
  for (size_t i = 0; i < n; ++i) {
    c[i] = k * inverse[i];
    Round(c[i], det);
  }
  std::vector<mpz_class> out(n);
  for (size_t i = 0; i < n; ++i) {
    mpz_class sum = 0;
    for (size_t j = 0; j < n; ++j) sum += c[j] * vectors[j][i];
    // Adding 2·vectors[0] keeps the result congruent to k and, for kCurveLattice, makes both
    // components positive, as Multi reads their bits without a sign. k = 0 gives exactly
    // 2·vectors[0].
    out[i] = -sum + 2 * vectors[0][i];
  }
  out[0] += k;
  return out;
}

std::vector<uint8_t> Lattice::Multi(const mpz_class& scalar) const {
  std::vector<mpz_class> decomp = Decompose(scalar);
  size_t max_len = 0;
  for (const auto& d : decomp) {
    if (d != 0) max_len = std::max(max_len, mpz_sizeinbase(d.get_mpz_t(), 2));
  }
  std::vector<uint8_t> out(max_len);
  for (size_t j = 0; j < decomp.size(); ++j) {
    for (size_t i = 0; i < max_len; ++i) {
      // Components 5 and 3 give the bytes 3, 2, 1.
      out[i] |= (uint8_t)(mpz_tstbit(decomp[j].get_mpz_t(), i) << j);
    }
  }
  return out;
}

void Lattice::Precompute(const std::function<void(unsigned, unsigned)>& add) const {
  const unsigned total = 1u << vectors.size();
  // Two basis vectors give the calls (0, 1), (0, 3), (1, 2), (1, 3).
  for (unsigned i = 0; i < vectors.size(); ++i) {
    for (unsigned j = 0; j < total; ++j) {
      if ((j >> i) & 1) add(i, j);
    }
  }
}

}  // namespace corvex::bn254
