// KeccakState: one sponge over Keccak-f[1600], the chain library's own hash state.
//
// NewKeccak256() gives the legacy Keccak-256 digest (Keccak's own padding byte 0x01, not
// the FIPS 202 SHA3-256), the digest of addresses, chain records, trie nodes and key-file
// MACs. New224/New256/New384/New512 give the FIPS 202 SHA-3 functions (padding 0x06).
//
// A state absorbs with Write until the first Read, which pads it and turns it squeezing
// for good; only Reset brings it back. Sum never changes the state: it pads and reads a
// copy, so writing may go on after it. Writing to a squeezing state is a broken invariant
// and ends the program with "sha3: write to sponge after read".
//
// Thread safety: a state belongs to one thread at a time; users that share states across
// threads keep them in a pool and Reset each before use. Distinct states are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvex::crypto {

class KeccakState {
 public:
  // rate: bytes absorbed per permutation (a multiple of 8, at most 168); output_len: the
  // digest length of Sum; dsbyte: the domain bits merged with the first padding bit.
  KeccakState(size_t rate, size_t output_len, uint8_t dsbyte);

  // Copyable: a copy is an independent state, buffered bytes and position included.
  KeccakState(const KeccakState&) = default;
  KeccakState& operator=(const KeccakState&) = default;

  // Absorbs `data`; returns its length (writing never fails).
  size_t Write(std::span<const uint8_t> data);
  // Squeezes out.size() bytes of the output stream; pads first on the first call.
  size_t Read(std::span<uint8_t> out);
  // `in` with Size() digest bytes appended; the state itself is left as it was.
  std::vector<uint8_t> Sum(std::span<const uint8_t> in = {}) const;
  // Writes the Size() digest bytes of Sum to out[0..Size()) without allocating.
  void SumInto(uint8_t* out) const;
  // All lanes zero, absorbing, nothing buffered; rate, dsbyte and size stay.
  void Reset();
  // An independent copy of the whole state.
  KeccakState Clone() const { return *this; }

  size_t BlockSize() const { return rate_; }
  size_t Size() const { return output_len_; }

 private:
  enum Direction : uint8_t { kAbsorbing = 0, kSqueezing = 1 };

  void PadAndPermute();
  void XorBlock(const uint8_t* block);

  uint64_t a_[25];
  // Absorbing: storage_[0, buf_len_) is input not yet XORed in (always < rate_).
  // Squeezing: the current output block is the state's first rate_ bytes, and
  // buf_pos_ is the next byte of it to hand out.
  uint8_t storage_[168] = {};
  size_t buf_len_ = 0;
  size_t buf_pos_ = 0;
  size_t rate_;
  size_t output_len_;
  uint8_t dsbyte_;
  Direction state_ = kAbsorbing;
};

// Legacy Keccak-256: rate 136, 32-byte digest, padding 0x01.
KeccakState NewKeccak256();
// FIPS 202 SHA3-224, SHA3-256, SHA3-384 and SHA3-512 (padding 0x06).
KeccakState New224();
KeccakState New256();
KeccakState New384();
KeccakState New512();

// The 32-byte Keccak-256 digest of data, without going through a state object.
void Keccak256Digest(std::span<const uint8_t> data, uint8_t out[32]);

}  // namespace corvex::crypto
