// Running AES forms for a byte stream that is processed in pieces:
//
//   AesCtrStream: AES in CTR mode that keeps its place in the key stream between calls,
//     so a message split into any number of pieces comes out as if done in one call (the
//     one-shot AesCtrXor of aes_ctr.h, for whole messages).
//   AesBlock: the bare block cipher, one 16-byte block at a time (the building block of
//     keyed MAC constructions).
//
// Key sizes 16 (AES-128) and 32 (AES-256); the IV of the CTR form is the first counter
// block, counting up over the whole 128 bits.
//
// Thread safety: each object belongs to one thread at a time. Not copyable: the cipher
// context is the state.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/error/error.h"

namespace corvex::crypto {

class AesCtrStream {
 public:
  static Expected<AesCtrStream> New(std::span<const uint8_t> key, std::span<const uint8_t> iv);
  AesCtrStream(AesCtrStream&&) noexcept;
  AesCtrStream& operator=(AesCtrStream&&) noexcept;
  ~AesCtrStream();
  AesCtrStream(const AesCtrStream&) = delete;
  AesCtrStream& operator=(const AesCtrStream&) = delete;

  // dst = src XOR the next src.size() key-stream bytes; dst may be src itself, and must be
  // at least as long.
  void XorKeyStream(std::span<uint8_t> dst, std::span<const uint8_t> src);
  void XorInPlace(std::span<uint8_t> buf) { XorKeyStream(buf, buf); }

 private:
  struct Ctx;
  explicit AesCtrStream(std::unique_ptr<Ctx> c);
  std::unique_ptr<Ctx> ctx_;
};

class AesBlock {
 public:
  static Expected<AesBlock> New(std::span<const uint8_t> key);
  AesBlock(AesBlock&&) noexcept;
  AesBlock& operator=(AesBlock&&) noexcept;
  ~AesBlock();
  AesBlock(const AesBlock&) = delete;
  AesBlock& operator=(const AesBlock&) = delete;

  // out = AES(key, in); in and out are 16 bytes and may be the same.
  void Encrypt(const uint8_t* in, uint8_t* out);

 private:
  struct Ctx;
  explicit AesBlock(std::unique_ptr<Ctx> c);
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace corvex::crypto
