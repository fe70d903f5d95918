// Keccak-f[1600] on lanes held in local variables, two rounds per loop step (state A to
// state E and back), with theta's column parities carried from one round's chi into the
// next round.
//
// Lane complementing: the lanes 1, 2, 8, 12, 17 and 20 are kept inverted for the whole
// permutation. With that pattern every row of chi needs a single NOT instead of five (the
// other four become AND/OR forms that absorb the inversions), which is where a scalar
// x86-64 core spends its time. The inversion is applied on entry and undone on exit.

#include "chain/crypto/sha3/keccakf.h"

#include <array>
#include <bit>
#include <cstring>
#include <utility>

namespace corvex::crypto {
namespace {

// The round constants, from the degree-8 LFSR of the Keccak reference (x^8 + x^6 + x^5 +
// x^4 + 1): bit 2^j - 1 of round i's constant is output bit 7i + j of the register.
constexpr uint64_t RoundConstant(int round) {
  uint64_t rc = 0;
  for (int j = 0; j < 7; ++j) {
    int t = 7 * round + j;
    // rc(t): run the LFSR t steps from the state 1 and take its lowest bit.
    uint32_t r = 1;
    for (int k = 0; k < t % 255; ++k) {
      r <<= 1;
      if (r & 0x100) r ^= 0x171;
    }
    if (r & 1) rc |= uint64_t{1} << ((1 << j) - 1);
  }
  return rc;
}

template <int... I>
constexpr auto MakeRoundConstants(std::integer_sequence<int, I...>) {
  return std::array<uint64_t, sizeof...(I)>{RoundConstant(I)...};
}

constexpr auto kRC = MakeRoundConstants(std::make_integer_sequence<int, 24>{});
static_assert(kRC[0] == 0x0000000000000001ULL);
static_assert(kRC[1] == 0x0000000000008082ULL);
static_assert(kRC[11] == 0x000000008000000aULL);
static_assert(kRC[12] == 0x000000008000808bULL);
static_assert(kRC[23] == 0x8000000080008008ULL);

inline uint64_t Rol(uint64_t v, int n) { return std::rotl(v, n); }

inline uint64_t LoadLE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

}  // namespace

// Lanes are named by row (b, g, k, m, s for y = 0..4) and column (a, e, i, o, u for
// x = 0..4): Aba is lane 0, Abe lane 1, Aga lane 5, Asu lane 24.
#define CORVEX_KECCAK_DECLARE(P)                                                               \
  uint64_t P##ba, P##be, P##bi, P##bo, P##bu, P##ga, P##ge, P##gi, P##go, P##gu, P##ka, P##ke, \
      P##ki, P##ko, P##ku, P##ma, P##me, P##mi, P##mo, P##mu, P##sa, P##se, P##si, P##so, P##su

// One round from state A into state E. On entry Ca..Cu are A's column parities; on exit
// they are E's. Each row: theta (XOR the column's D), rho and pi (rotate into B), then chi
// in the complemented forms, with iota on the first lane.
#define CORVEX_KECCAK_ROUND(i, A, E) \
  Da = Cu ^ Rol(Ce, 1);              \
  De = Ca ^ Rol(Ci, 1);              \
  Di = Ce ^ Rol(Co, 1);              \
  Do = Ci ^ Rol(Cu, 1);              \
  Du = Co ^ Rol(Ca, 1);              \
                                     \
  A##ba ^= Da;                       \
  Bba = A##ba;                       \
  A##ge ^= De;                       \
  Bbe = Rol(A##ge, 44);              \
  A##ki ^= Di;                       \
  Bbi = Rol(A##ki, 43);              \
  A##mo ^= Do;                       \
  Bbo = Rol(A##mo, 21);              \
  A##su ^= Du;                       \
  Bbu = Rol(A##su, 14);              \
  E##ba = Bba ^ (Bbe | Bbi);         \
  E##ba ^= kRC[i];                   \
  Ca = E##ba;                        \
  E##be = Bbe ^ ((~Bbi) | Bbo);      \
  Ce = E##be;                        \
  E##bi = Bbi ^ (Bbo & Bbu);         \
  Ci = E##bi;                        \
  E##bo = Bbo ^ (Bbu | Bba);         \
  Co = E##bo;                        \
  E##bu = Bbu ^ (Bba & Bbe);         \
  Cu = E##bu;                        \
                                     \
  A##bo ^= Do;                       \
  Bga = Rol(A##bo, 28);              \
  A##gu ^= Du;                       \
  Bge = Rol(A##gu, 20);              \
  A##ka ^= Da;                       \
  Bgi = Rol(A##ka, 3);               \
  A##me ^= De;                       \
  Bgo = Rol(A##me, 45);              \
  A##si ^= Di;                       \
  Bgu = Rol(A##si, 61);              \
  E##ga = Bga ^ (Bge | Bgi);         \
  Ca ^= E##ga;                       \
  E##ge = Bge ^ (Bgi & Bgo);         \
  Ce ^= E##ge;                       \
  E##gi = Bgi ^ (Bgo | (~Bgu));      \
  Ci ^= E##gi;                       \
  E##go = Bgo ^ (Bgu | Bga);         \
  Co ^= E##go;                       \
  E##gu = Bgu ^ (Bga & Bge);         \
  Cu ^= E##gu;                       \
                                     \
  A##be ^= De;                       \
  Bka = Rol(A##be, 1);               \
  A##gi ^= Di;                       \
  Bke = Rol(A##gi, 6);               \
  A##ko ^= Do;                       \
  Bki = Rol(A##ko, 25);              \
  A##mu ^= Du;                       \
  Bko = Rol(A##mu, 8);               \
  A##sa ^= Da;                       \
  Bku = Rol(A##sa, 18);              \
  E##ka = Bka ^ (Bke | Bki);         \
  Ca ^= E##ka;                       \
  E##ke = Bke ^ (Bki & Bko);         \
  Ce ^= E##ke;                       \
  E##ki = Bki ^ ((~Bko) & Bku);      \
  Ci ^= E##ki;                       \
  E##ko = (~Bko) ^ (Bku | Bka);      \
  Co ^= E##ko;                       \
  E##ku = Bku ^ (Bka & Bke);         \
  Cu ^= E##ku;                       \
                                     \
  A##bu ^= Du;                       \
  Bma = Rol(A##bu, 27);              \
  A##ga ^= Da;                       \
  Bme = Rol(A##ga, 36);              \
  A##ke ^= De;                       \
  Bmi = Rol(A##ke, 10);              \
  A##mi ^= Di;                       \
  Bmo = Rol(A##mi, 15);              \
  A##so ^= Do;                       \
  Bmu = Rol(A##so, 56);              \
  E##ma = Bma ^ (Bme & Bmi);         \
  Ca ^= E##ma;                       \
  E##me = Bme ^ (Bmi | Bmo);         \
  Ce ^= E##me;                       \
  E##mi = Bmi ^ ((~Bmo) | Bmu);      \
  Ci ^= E##mi;                       \
  E##mo = (~Bmo) ^ (Bmu & Bma);      \
  Co ^= E##mo;                       \
  E##mu = Bmu ^ (Bma | Bme);         \
  Cu ^= E##mu;                       \
                                     \
  A##bi ^= Di;                       \
  Bsa = Rol(A##bi, 62);              \
  A##go ^= Do;                       \
  Bse = Rol(A##go, 55);              \
  A##ku ^= Du;                       \
  Bsi = Rol(A##ku, 39);              \
  A##ma ^= Da;                       \
  Bso = Rol(A##ma, 41);              \
  A##se ^= De;                       \
  Bsu = Rol(A##se, 2);               \
  E##sa = Bsa ^ ((~Bse) & Bsi);      \
  Ca ^= E##sa;                       \
  E##se = (~Bse) ^ (Bsi | Bso);      \
  Ce ^= E##se;                       \
  E##si = Bsi ^ (Bso & Bsu);         \
  Ci ^= E##si;                       \
  E##so = Bso ^ (Bsu | Bsa);         \
  Co ^= E##so;                       \
  E##su = Bsu ^ (Bsa & Bse);         \
  Cu ^= E##su;

#define CORVEX_KECCAK_LOAD(P, a)                                              \
  P##ba = a[0], P##be = ~a[1], P##bi = ~a[2], P##bo = a[3], P##bu = a[4];     \
  P##ga = a[5], P##ge = a[6], P##gi = a[7], P##go = ~a[8], P##gu = a[9];      \
  P##ka = a[10], P##ke = a[11], P##ki = ~a[12], P##ko = a[13], P##ku = a[14]; \
  P##ma = a[15], P##me = a[16], P##mi = ~a[17], P##mo = a[18], P##mu = a[19]; \
  P##sa = ~a[20], P##se = a[21], P##si = a[22], P##so = a[23], P##su = a[24]

#define CORVEX_KECCAK_STORE(P, a)                                             \
  a[0] = P##ba, a[1] = ~P##be, a[2] = ~P##bi, a[3] = P##bo, a[4] = P##bu;     \
  a[5] = P##ga, a[6] = P##ge, a[7] = P##gi, a[8] = ~P##go, a[9] = P##gu;      \
  a[10] = P##ka, a[11] = P##ke, a[12] = ~P##ki, a[13] = P##ko, a[14] = P##ku; \
  a[15] = P##ma, a[16] = P##me, a[17] = ~P##mi, a[18] = P##mo, a[19] = P##mu; \
  a[20] = ~P##sa, a[21] = P##se, a[22] = P##si, a[23] = P##so, a[24] = P##su

#define CORVEX_KECCAK_PERMUTE()                   \
  do {                                            \
    Ca = Aba ^ Aga ^ Aka ^ Ama ^ Asa;             \
    Ce = Abe ^ Age ^ Ake ^ Ame ^ Ase;             \
    Ci = Abi ^ Agi ^ Aki ^ Ami ^ Asi;             \
    Co = Abo ^ Ago ^ Ako ^ Amo ^ Aso;             \
    Cu = Abu ^ Agu ^ Aku ^ Amu ^ Asu;             \
    for (int round = 0; round < 24; round += 2) { \
      CORVEX_KECCAK_ROUND(round, A, E)            \
      CORVEX_KECCAK_ROUND(round + 1, E, A)        \
    }                                             \
  } while (0)

#define CORVEX_KECCAK_LOCALS                                                                    \
  CORVEX_KECCAK_DECLARE(A);                                                                     \
  CORVEX_KECCAK_DECLARE(E);                                                                     \
  uint64_t Bba, Bbe, Bbi, Bbo, Bbu, Bga, Bge, Bgi, Bgo, Bgu, Bka, Bke, Bki, Bko, Bku, Bma, Bme, \
      Bmi, Bmo, Bmu, Bsa, Bse, Bsi, Bso, Bsu;                                                   \
  uint64_t Ca, Ce, Ci, Co, Cu, Da, De, Di, Do, Du

void KeccakF1600(uint64_t a[25]) {
  CORVEX_KECCAK_LOCALS;
  CORVEX_KECCAK_LOAD(A, a);
  CORVEX_KECCAK_PERMUTE();
  CORVEX_KECCAK_STORE(A, a);
}

void KeccakAbsorbBlocks(uint64_t a[25], const uint8_t* data, size_t blocks, size_t lanes) {
  CORVEX_KECCAK_LOCALS;
  CORVEX_KECCAK_LOAD(A, a);
  // The block is XORed into the stored (possibly complemented) lanes: XOR commutes with
  // the inversion, so no fix-up is needed.
  const size_t block_bytes = lanes * 8;
  for (; blocks > 0; --blocks, data += block_bytes) {
    if (lanes == 17) {
      // The rate of Keccak-256 and SHA3-256, written out so that the lanes stay in
      // registers.
      Aba ^= LoadLE64(data + 0), Abe ^= LoadLE64(data + 8), Abi ^= LoadLE64(data + 16);
      Abo ^= LoadLE64(data + 24), Abu ^= LoadLE64(data + 32), Aga ^= LoadLE64(data + 40);
      Age ^= LoadLE64(data + 48), Agi ^= LoadLE64(data + 56), Ago ^= LoadLE64(data + 64);
      Agu ^= LoadLE64(data + 72), Aka ^= LoadLE64(data + 80), Ake ^= LoadLE64(data + 88);
      Aki ^= LoadLE64(data + 96), Ako ^= LoadLE64(data + 104), Aku ^= LoadLE64(data + 112);
      Ama ^= LoadLE64(data + 120), Ame ^= LoadLE64(data + 128);
    } else {
      // Other rates go through memory; taking the locals' addresses instead would keep
      // them out of registers in the loop above as well.
      CORVEX_KECCAK_STORE(A, a);
      for (size_t i = 0; i < lanes; ++i) {
        uint64_t v = LoadLE64(data + 8 * i);
        a[i] ^= v;
      }
      CORVEX_KECCAK_LOAD(A, a);
    }
    CORVEX_KECCAK_PERMUTE();
  }
  CORVEX_KECCAK_STORE(A, a);
}

}  // namespace corvex::crypto
