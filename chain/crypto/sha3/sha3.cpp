// The sponge construction over KeccakF1600: absorbing whole blocks straight from the
// caller's bytes, the pad10*1 padding with the domain byte, and the squeezing stream.

#include "chain/crypto/sha3/sha3.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "chain/crypto/sha3/keccakf.h"
#include "platform/error/fatal.h"

namespace corvex::crypto {
namespace {

void CopyOut(const uint64_t a[25], size_t from, uint8_t* out, size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, reinterpret_cast<const uint8_t*>(a) + from, n);
  } else {
    // The state's byte string is the lanes' little-endian bytes in lane order.
    for (size_t i = from; i < from + n; ++i)
      *out++ = static_cast<uint8_t>(a[i / 8] >> (8 * (i % 8)));
  }
}

}  // namespace

KeccakState::KeccakState(size_t rate, size_t output_len, uint8_t dsbyte)
    : rate_(rate), output_len_(output_len), dsbyte_(dsbyte) {
  Reset();
}

void KeccakState::Reset() {
  std::memset(a_, 0, sizeof(a_));
  buf_len_ = 0;
  buf_pos_ = 0;
  state_ = kAbsorbing;
}

void KeccakState::XorBlock(const uint8_t* block) { KeccakAbsorbBlocks(a_, block, 1, rate_ / 8); }

size_t KeccakState::Write(std::span<const uint8_t> data) {
  if (state_ != kAbsorbing) Fatal("sha3: write to sponge after read");
  if (data.empty()) return 0;  // an empty span may hold no pointer at all
  const uint8_t* p = data.data();
  size_t n = data.size();
  if (buf_len_ > 0) {
    size_t take = std::min(rate_ - buf_len_, n);
    std::memcpy(storage_ + buf_len_, p, take);
    buf_len_ += take;
    p += take;
    n -= take;
    if (buf_len_ < rate_) return data.size();
    XorBlock(storage_);
    buf_len_ = 0;
  }
  // Whole blocks go straight from the caller's bytes into the state.
  if (size_t blocks = n / rate_; blocks > 0) {
    KeccakAbsorbBlocks(a_, p, blocks, rate_ / 8);
    p += blocks * rate_;
    n -= blocks * rate_;
  }
  if (n > 0) {
    std::memcpy(storage_, p, n);
    buf_len_ = n;
  }
  return data.size();
}

void KeccakState::PadAndPermute() {
  // pad10*1 after the domain bits: dsbyte, zeros, and 0x80 in the block's last byte
  // (which gives dsbyte ^ 0x80 when the buffer held rate - 1 bytes).
  std::memset(storage_ + buf_len_, 0, rate_ - buf_len_);
  storage_[buf_len_] = dsbyte_;
  storage_[rate_ - 1] ^= 0x80;
  XorBlock(storage_);
  buf_len_ = 0;
  buf_pos_ = 0;
  state_ = kSqueezing;
}

size_t KeccakState::Read(std::span<uint8_t> out) {
  if (state_ == kAbsorbing) PadAndPermute();
  uint8_t* p = out.data();
  size_t n = out.size();
  while (n > 0) {
    if (buf_pos_ == rate_) {
      KeccakF1600(a_);
      buf_pos_ = 0;
    }
    size_t take = std::min(rate_ - buf_pos_, n);
    CopyOut(a_, buf_pos_, p, take);
    buf_pos_ += take;
    p += take;
    n -= take;
  }
  return out.size();
}

void KeccakState::SumInto(uint8_t* out) const {
  KeccakState copy = *this;
  copy.Read(std::span<uint8_t>(out, output_len_));
}

std::vector<uint8_t> KeccakState::Sum(std::span<const uint8_t> in) const {
  std::vector<uint8_t> result(in.begin(), in.end());
  result.resize(in.size() + output_len_);
  SumInto(result.data() + in.size());
  return result;
}

KeccakState NewKeccak256() { return KeccakState(136, 32, 0x01); }
KeccakState New224() { return KeccakState(144, 28, 0x06); }
KeccakState New256() { return KeccakState(136, 32, 0x06); }
KeccakState New384() { return KeccakState(104, 48, 0x06); }
KeccakState New512() { return KeccakState(72, 64, 0x06); }

void Keccak256Digest(std::span<const uint8_t> data, uint8_t out[32]) {
  KeccakState s = NewKeccak256();
  s.Write(data);
  s.Read(std::span<uint8_t>(out, 32));
}

}  // namespace corvex::crypto
