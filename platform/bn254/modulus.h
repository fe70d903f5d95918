// The modulus p of BN254's base field and the Montgomery constants derived from it, as
// 64-bit words, least significant first (R = 2^256).
#pragma once

#include <array>
#include <cstdint>

namespace corvex::bn254 {

using Words = std::array<uint64_t, 4>;

// p, least significant word first.
inline constexpr Words kP2 = {0x3c208c16d87cfd47ULL, 0x97816a916871ca8dULL, 0xb85045b68181585dULL,
                              0x30644e72e131a029ULL};
// -p^-1 mod 2^256; the word-by-word reduction needs only its lowest word.
inline constexpr Words kNp = {0x87d20782e4866389ULL, 0x9ede7d651eca6ac9ULL, 0xd8afcbd01833da80ULL,
                              0xf57a22b791888c6bULL};
// R^2, R^3 and R^-1 mod p, held as plain numbers.
inline constexpr Words kR2 = {0xf32cfc5b538afa89ULL, 0xb5e71911d44501fbULL, 0x47ab1eff0a417ff6ULL,
                              0x06d89f71cab8351fULL};
inline constexpr Words kR3 = {0xb1cd6dafda1530dfULL, 0x62f210e6a7283db6ULL, 0xef7f0b0c0ada0afbULL,
                              0x20fd6e902d592544ULL};
inline constexpr Words kRN1 = {0xed84884a014afa37ULL, 0xeb2022850278edf8ULL, 0xcf63e9cfb74492d9ULL,
                               0x2e67157159e5c639ULL};

}  // namespace corvex::bn254
