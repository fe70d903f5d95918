// Public keys and signatures from peers: parsing and recovery must never crash, and a
// key that parses must re-encode to the same 65 bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "chain/crypto/keys/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvex::crypto;
  std::span<const uint8_t> in(data, size);
  if (auto [k, st] = PublicKeyFromBytes(in); st) {
    auto back = k.ToBytes();
    if (back.size() != size || !std::equal(back.begin(), back.end(), data)) std::abort();
  }
  // The first 32 bytes as a hash, the rest as a signature.
  if (size >= 32) {
    auto hash = in.first(32);
    auto sig = in.subspan(32);
    (void)Ecrecover(hash, sig);
    Signature s = SignatureFromBytes(sig);
    (void)s.RecoverSignerAddress(hash);
    corvex::common::Hash h{};
    std::copy(hash.begin(), hash.end(), h.begin());
    (void)HomesteadSignerSender(s, h);
  }
  (void)PrivateKeyFromBytes(in);
  (void)PrivateKeyFromBytesUnsafe(in);
  return 0;
}
