// SecretScalar: the secret scalar of an elliptic-curve private key, held as big-endian
// bytes in the object itself and overwritten with zeros when the object goes.
//
// Secret keys are kept out of big-integer types on purpose: GMP grows and frees its limbs
// without wiping them, and its arithmetic takes time that depends on the value. The curve
// code reads the bytes directly (libsecp256k1, OpenSSL); only a caller that asks for the
// number itself gets a big integer, as a copy of its own (ToBig).
//
// Copies are independent; each wipes its own bytes. Const methods may be called from any
// number of threads at once.
#pragma once

#include <gmpxx.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvex::crypto::secp256k1 {

class SecretScalar {
 public:
  // The longest scalar of the curves in use (P-521).
  static constexpr size_t kMaxBytes = 66;
  static constexpr bool kLogSecret = true;  // the loggers refuse it as a field or argument

  SecretScalar() = default;
  // A copy of `b`, big-endian. More than kMaxBytes is a usage error and ends the process.
  explicit SecretScalar(std::span<const uint8_t> b);
  SecretScalar(const SecretScalar& other);
  SecretScalar& operator=(const SecretScalar& other);
  ~SecretScalar();

  std::span<const uint8_t> bytes() const { return std::span(bytes_).first(size_); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The scalar as a number, for callers that ask for it as one. The copy lives in GMP's
  // memory, which is not wiped: use the bytes wherever they will do.
  mpz_class ToBig() const;

 private:
  void Wipe();

  std::array<uint8_t, kMaxBytes> bytes_{};
  size_t size_ = 0;
};

}  // namespace corvex::crypto::secp256k1
