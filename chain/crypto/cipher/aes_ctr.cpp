/*
 * Runs one whole buffer through OpenSSL's AES-CTR in a context made and freed within the call, so
 * no key-stream position survives it.
 */
#include "chain/crypto/cipher/aes_ctr.h"

#include <openssl/evp.h>

#include <memory>

namespace corvex::crypto {

Expected<std::vector<uint8_t>> AesCtrXor(std::span<const uint8_t> key,
                                         std::span<const uint8_t> iv,
                                         std::span<const uint8_t> in) {
  // The key length alone picks the cipher; a 24-byte key is refused like any other size.
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ctr()
                             : key.size() == 32 ? EVP_aes_256_ctr()
                                                : nullptr;
  if (!cipher) return Fail("crypto/aes: invalid key size");
  if (iv.size() != 16) return Fail("cipher.NewCTR: IV length must equal block size");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::vector<uint8_t> out(in.size());
  int n = 0, fin = 0;
  // CTR gives one output byte for each input byte, so out needs no spare block and the final step
  // adds nothing.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &fin) != 1) {
    return Fail("crypto/aes: cipher failed");
  }
  return out;
}

}  // namespace corvex::crypto
