// The parameters of BN254 and the fixed constants of its field tower.
//
// u, p and n are arbitrary-precision integers made at start from their decimal texts;
// they are inline variables, so any file that includes this header sees them made before
// its own static values. The Montgomery one and the Frobenius constants are fixed data
// in Montgomery form (GfP2 constants with the coefficient of i first).
//
// Thread safety: read-only after start.
#pragma once

#include <gmpxx.h>

#include "platform/bn254/gfp.h"
#include "platform/bn254/gfp2.h"

namespace corvex::bn254 {

// The curve parameter u.
inline const mpz_class kU{"4965661367192848881"};
// The field prime p = 36u^4 + 36u^3 + 24u^2 + 6u + 1.
inline const mpz_class P{
    "21888242871839275222246405745257275088696311157297823662689037894645226208583"};
// The group order n = 36u^4 + 36u^3 + 18u^2 + 6u + 1.
inline const mpz_class Order{
    "21888242871839275222246405745257275088548364400416034343698204186575808495617"};

// R mod p: the Montgomery form of 1.
inline constexpr GfP kOne{
    {0xd35d438dc58f0d9dULL, 0x0a78eb28f5c70b3dULL, 0x666ea36f7879462cULL, 0x0e0a77c19a07df2fULL}};

// ξ^((p-1)/6), ξ^((p-1)/3), ξ^((p-1)/2) and ξ^((2p-2)/3), with ξ = i + 9.
inline constexpr GfP2 kXiToPMinus1Over6{
    {{0xa222ae234c492d72ULL, 0xd00f02a4565de15bULL, 0xdc2ff3a253dfc926ULL, 0x10a75716b3899551ULL}},
    {{0xaf9ba69633144907ULL, 0xca6b1d7387afb78aULL, 0x11bded5ef08a2087ULL, 0x02f34d751a1f3a7cULL}}};
inline constexpr GfP2 kXiToPMinus1Over3{
    {{0x6e849f1ea0aa4757ULL, 0xaa1c7b6d89f89141ULL, 0xb6e713cdfae0ca3aULL, 0x26694fbb4e82ebc3ULL}},
    {{0xb5773b104563ab30ULL, 0x347f91c8a9aa6454ULL, 0x7a007127242e0991ULL, 0x1956bcd8118214ecULL}}};
inline constexpr GfP2 kXiToPMinus1Over2{
    {{0xa1d77ce45ffe77c7ULL, 0x07affd117826d1dbULL, 0x6d16bd27bb7edc6bULL, 0x2c87200285defeccULL}},
    {{0xe4bbdd0c2936b629ULL, 0xbb30f162e133bacbULL, 0x31a9d1b6f9645366ULL, 0x253570bea500f8ddULL}}};
inline constexpr GfP2 kXiTo2PMinus2Over3{
    {{0x5dddfd154bd8c949ULL, 0x62cb29a5a4445b60ULL, 0x37bc870a0c7dd2b9ULL, 0x24830a9d3171f0fdULL}},
    {{0x7361d77f843abe92ULL, 0xa5bb2bd3273411fbULL, 0x9c941f314b3e2399ULL, 0x15df9cddbb9fd3ecULL}}};
// ξ^((p^2-1)/3): it lies in GF(p) and is a primitive cube root of unity.
inline constexpr GfP kXiToPSquaredMinus1Over3{
    {0x3350c88e13e80b9cULL, 0x7dce557cdb5e56b9ULL, 0x6001b4b8b615564aULL, 0x2682e617020217e0ULL}};
// ξ^((2p^2-2)/3), the square of the previous one and the other primitive cube root of unity.
inline constexpr GfP kXiTo2PSquaredMinus2Over3{
    {0x71930c11d782e155ULL, 0xa6bb947cffbe3323ULL, 0xaa303344d4741444ULL, 0x2c3b3f0d26594943ULL}};
// ξ^((p^2-1)/6): in GF(p), a primitive sixth root of unity (a cube root of -1).
inline constexpr GfP kXiToPSquaredMinus1Over6{
    {0xca8d800500fa1bf2ULL, 0xf0c5d61468b39769ULL, 0x0e201271ad0d4418ULL, 0x04290f65bad856e6ULL}};

}  // namespace corvex::bn254
