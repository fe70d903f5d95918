/*
 * Keeps an OpenSSL cipher context alive inside each object so that a stream can be worked on in
 * pieces. New picks the cipher by key length, sets the context up once and moves it in;
 * XorKeyStream and Encrypt then both go through Update. OpenSSL advances the counter within the
 * context, so calls on one AesCtrStream must come in stream order.
 */
#include "chain/crypto/cipher/aes_stream.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace corvex::crypto {

namespace {

// ECB over a single block is plain AES, which is what AesBlock needs.
const EVP_CIPHER* Pick(size_t key_len, bool ctr) {
  if (key_len == 16) return ctr ? EVP_aes_128_ctr() : EVP_aes_128_ecb();
  if (key_len == 32) return ctr ? EVP_aes_256_ctr() : EVP_aes_256_ecb();
  return nullptr;
}

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

Expected<CtxPtr> Init(const EVP_CIPHER* cipher, std::span<const uint8_t> key, const uint8_t* iv) {
  CtxPtr c(EVP_CIPHER_CTX_new());
  if (!c || EVP_EncryptInit_ex(c.get(), cipher, nullptr, key.data(), iv) != 1) {
    return Fail("crypto/aes: cipher failed");
  }
  EVP_CIPHER_CTX_set_padding(c.get(), 0);
  return c;
}

// A failing update on a context that initialised is a broken invariant (the only inputs
// are lengths we chose), so it ends the program rather than leak plaintext.
void Update(EVP_CIPHER_CTX* c, uint8_t* out, const uint8_t* in, size_t n) {
  int got = 0;
  // A short count would leave the tail of out unwritten, so it counts as a failure too.
  if (EVP_EncryptUpdate(c, out, &got, in, static_cast<int>(n)) != 1 || got != static_cast<int>(n)) {
    std::abort();
  }
}

}  // namespace

struct AesCtrStream::Ctx {
  CtxPtr c;
};
struct AesBlock::Ctx {
  CtxPtr c;
};

AesCtrStream::AesCtrStream(std::unique_ptr<Ctx> c) : ctx_(std::move(c)) {}
// Defined here, where Ctx is complete, because unique_ptr needs that to delete it. A moved-from
// object holds null and may only be assigned to or destroyed.
AesCtrStream::AesCtrStream(AesCtrStream&&) noexcept = default;
AesCtrStream& AesCtrStream::operator=(AesCtrStream&&) noexcept = default;
AesCtrStream::~AesCtrStream() = default;

Expected<AesCtrStream> AesCtrStream::New(std::span<const uint8_t> key,
                                         std::span<const uint8_t> iv) {
  const EVP_CIPHER* cipher = Pick(key.size(), true);
  if (!cipher) return Fail("crypto/aes: invalid key size");
  if (iv.size() != 16) return Fail("cipher.NewCTR: IV length must equal block size");
  auto c = Init(cipher, key, iv.data());
  if (!c) return Fail(c.error());
  return AesCtrStream(std::make_unique<Ctx>(Ctx{std::move(*c)}));
}

void AesCtrStream::XorKeyStream(std::span<uint8_t> dst, std::span<const uint8_t> src) {
  // Leaves before ctx_ or the pointers of an empty span are used.
  if (src.empty()) return;
  if (dst.size() < src.size()) std::abort();
  Update(ctx_->c.get(), dst.data(), src.data(), src.size());
}

AesBlock::AesBlock(std::unique_ptr<Ctx> c) : ctx_(std::move(c)) {}
AesBlock::AesBlock(AesBlock&&) noexcept = default;
AesBlock& AesBlock::operator=(AesBlock&&) noexcept = default;
AesBlock::~AesBlock() = default;

Expected<AesBlock> AesBlock::New(std::span<const uint8_t> key) {
  const EVP_CIPHER* cipher = Pick(key.size(), false);
  if (!cipher) return Fail("crypto/aes: invalid key size");
  auto c = Init(cipher, key, nullptr);
  if (!c) return Fail(c.error());
  return AesBlock(std::make_unique<Ctx>(Ctx{std::move(*c)}));
}

// ECB carries nothing from block to block, so one context serves any number of calls.
void AesBlock::Encrypt(const uint8_t* in, uint8_t* out) { Update(ctx_->c.get(), out, in, 16); }

}  // namespace corvex::crypto
