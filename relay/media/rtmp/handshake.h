// The digest form of the RTMP handshake: where a 1536-byte block carries its HMAC-SHA256
// digest, and how the server's S1 and S2 answer a client's C1.
//
// The keys are the fixed, published constants of this handshake scheme, not secrets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace corvex::relay::media::rtmp::handshake {

using Digest = std::array<uint8_t, 32>;

// The 62-byte client key and the 68-byte server key; the partial keys are their first 30
// and 36 bytes.
std::span<const uint8_t> ClientFullKey();
std::span<const uint8_t> ServerFullKey();
std::span<const uint8_t> ClientPartialKey();
std::span<const uint8_t> ServerPartialKey();

Digest HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);
// base + 4 + (sum of the 4 bytes at base, mod 728); base is 8 or 772.
size_t CalcDigestPos(std::span<const uint8_t> block, size_t base);
// HMAC of the block without the 32 bytes at pos.
Digest MakeDigest(std::span<const uint8_t> block, size_t pos, std::span<const uint8_t> key);
// The position of a valid digest at `base`, if there is one there.
std::optional<size_t> FindDigest(std::span<const uint8_t> block, size_t base,
                                 std::span<const uint8_t> key);
// The digest of C1 (tried at base 772, then 8), or nullopt when neither holds one.
std::optional<Digest> ParseC1(std::span<const uint8_t> c1);
// S1 (time of C1, version 0D 0E 0A 0D, random, digest at base 8) and S2 (random, signed
// with a key derived from C1's digest).
void CreateS1(std::span<const uint8_t> c1, std::span<uint8_t> s1);
void CreateS2(const Digest& c1_digest, std::span<uint8_t> s2);

}  // namespace corvex::relay::media::rtmp::handshake
