/*
 * Copies, assigns and wipes secret scalar bytes held in a fixed array inside the object, so the
 * class itself puts no secret on the heap except through ToBig.
 */
#include "chain/crypto/secp256k1/secret_scalar.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "platform/error/fatal.h"

namespace corvex::crypto::secp256k1 {

SecretScalar::SecretScalar(std::span<const uint8_t> b) {
  // Checked before the copy, which would otherwise write past the end of bytes_.
  if (b.size() > kMaxBytes) Fatal("secret scalar longer than 66 bytes");
  std::copy(b.begin(), b.end(), bytes_.begin());
  size_ = b.size();
}

SecretScalar::SecretScalar(const SecretScalar& other) : bytes_(other.bytes_), size_(other.size_) {}

SecretScalar& SecretScalar::operator=(const SecretScalar& other) {
  // On self-assignment Wipe would erase the very bytes about to be copied.
  if (this != &other) {
    Wipe();
    bytes_ = other.bytes_;
    size_ = other.size_;
  }
  return *this;
}

SecretScalar::~SecretScalar() { Wipe(); }

void SecretScalar::Wipe() {
  // Clears the whole array, not just the first size_ bytes.
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
  size_ = 0;
}

mpz_class SecretScalar::ToBig() const {
  mpz_class v;
  if (size_ > 0) mpz_import(v.get_mpz_t(), size_, 1, 1, 1, 0, bytes_.data());
  return v;
}

}  // namespace corvex::crypto::secp256k1
