/*
 * Fills a buffer with random bytes from OpenSSL, stopping with an error at the first refusal.
 */
#include "platform/random/random.h"

#include <openssl/rand.h>

#include <climits>

namespace corvex {
namespace {

class OsRandom final : public RandomSource {
 public:
  Status Read(std::span<uint8_t> out) override {
    size_t off = 0;
    while (off < out.size()) {
      // RAND_bytes takes its length as an int, so longer buffers are filled in pieces.
      size_t n = std::min<size_t>(out.size() - off, INT_MAX);
      if (RAND_bytes(out.data() + off, static_cast<int>(n)) != 1) {
        return Fail("crypto/rand: the system random source failed");
      }
      off += n;
    }
    return {};
  }
};

}  // namespace

RandomSource& SystemRandom() {
  static OsRandom source;
  return source;
}

}  // namespace corvex
