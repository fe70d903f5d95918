// Signer recovery, the two digests and the identity (0x01 to 0x04).
#include "chain/vm/precompiled_eth.h"

#include <openssl/evp.h>

#include <algorithm>

#include "chain/crypto/keys/keccak.h"
#include "chain/crypto/keys/keys.h"
#include "chain/crypto/secp256k1/secp256k1.h"
#include "chain/vm/precompiled_input.h"

namespace corvex::vm {
namespace {

// Each precompile here pairs a price, fixed for ecrecover and growing with the input's 32-byte
// words for the rest, with a Run that turns the input into output bytes. The two hashes go through
// Digest, while ecrecover pads its input, checks v, r and s, recovers the public key and hashes it
// down to an address. The Run bodies use nothing but their input, so they keep no state between
// calls.
constexpr uint64_t kEcrecoverGas = 3000;
constexpr uint64_t kSha256BaseGas = 60, kSha256PerWordGas = 12;
constexpr uint64_t kRipemd160BaseGas = 600, kRipemd160PerWordGas = 120;
constexpr uint64_t kIdentityBaseGas = 15, kIdentityPerWordGas = 3;

// One-shot digest; the digests used here are in OpenSSL 3's default provider.
std::vector<uint8_t> Digest(const EVP_MD* md, std::span<const uint8_t> data) {
  // Room for the longest digest OpenSSL has; the resize cuts it to the n bytes written, 32 for
  // SHA-256 and 20 for RIPEMD-160.
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1) n = 0;
  out.resize(n);
  return out;
}

}  // namespace

// The extern declaration in the header gives this const external linkage; without it the name
// would be local to this file.
const std::array<uint8_t, 32> false32Byte = {};

uint64_t ecrecover::RequiredGas(std::span<const uint8_t>, uint64_t) const { return kEcrecoverGas; }

Expected<std::vector<uint8_t>> ecrecover::Run(EVM&, std::span<const uint8_t> input,
                                              const common::Address&, Contract&) const {
  const std::vector<uint8_t> in = getData(input, 0, 128);
  const std::span<const uint8_t> all(in);
  const mpz_class r = crypto::secp256k1::FromBigEndian(all.subspan(64, 32));
  const mpz_class s = crypto::secp256k1::FromBigEndian(all.subspan(96, 32));
  // 27 becomes 0 and 28 becomes 1; 26 wraps round to 255, which the check below refuses.
  const uint8_t v = static_cast<uint8_t>(in[63] - 27);
  // v is a 32-byte word whose only possible values are 27 and 28.
  const bool highZero =
      std::all_of(in.begin() + 32, in.begin() + 63, [](uint8_t b) { return b == 0; });
  if (!highZero || !crypto::ValidateSignatureValues(v, r, s, false)) return std::vector<uint8_t>{};
  // The input has v ahead of r and s, but recovery takes r, s, v, so v is appended last.
  std::vector<uint8_t> sig(all.begin() + 64, all.begin() + 128);
  sig.push_back(v);
  auto pub = crypto::Ecrecover(all.first(32), sig);
  // Values in range can still fail, as when r is not the x coordinate of a curve point.
  if (!pub || pub->size() != 65) return std::vector<uint8_t>{};
  // Skips the key's leading format byte and hashes the 64 bytes of X and Y; the address is the
  // hash's last 20 bytes.
  const common::Hash h = crypto::Keccak256(std::span<const uint8_t>(*pub).subspan(1));
  std::vector<uint8_t> out(32, 0);
  std::copy(h.begin() + 12, h.end(), out.begin() + 12);
  return out;
}

uint64_t sha256hash::RequiredGas(std::span<const uint8_t> input, uint64_t) const {
  // 33 bytes count as two words: 60 + 12 * 2 = 84.
  return kSha256BaseGas + kSha256PerWordGas * InputWords(input);
}

Expected<std::vector<uint8_t>> sha256hash::Run(EVM&, std::span<const uint8_t> input,
                                               const common::Address&, Contract&) const {
  return Digest(EVP_sha256(), input);
}

uint64_t ripemd160hash::RequiredGas(std::span<const uint8_t> input, uint64_t) const {
  return kRipemd160BaseGas + kRipemd160PerWordGas * InputWords(input);
}

Expected<std::vector<uint8_t>> ripemd160hash::Run(EVM&, std::span<const uint8_t> input,
                                                  const common::Address&, Contract&) const {
  const std::vector<uint8_t> d = Digest(EVP_ripemd160(), input);
  std::vector<uint8_t> out(32, 0);
  // Right-aligns the digest: 20 bytes start at offset 12.
  std::copy(d.begin(), d.end(), out.end() - static_cast<ptrdiff_t>(d.size()));
  return out;
}

uint64_t dataCopy::RequiredGas(std::span<const uint8_t> input, uint64_t) const {
  return kIdentityBaseGas + kIdentityPerWordGas * InputWords(input);
}

Expected<std::vector<uint8_t>> dataCopy::Run(EVM&, std::span<const uint8_t> input,
                                             const common::Address&, Contract&) const {
  return std::vector<uint8_t>(input.begin(), input.end());
}

}  // namespace corvex::vm
