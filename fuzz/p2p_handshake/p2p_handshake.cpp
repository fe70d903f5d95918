// The two handshake messages on outside input. The first byte picks what the rest is:
//   0: the wire bytes of an auth, read by the answering side, which then takes it in;
//   1: the wire bytes of an ack, read and taken in by the opening side;
//   2: an auth message's plaintext (its RLP list and any tail), sealed to us in the
//      EIP-8 form so that it passes the ECIES layer and reaches the decoder;
//   3: the same for an ack.
// Every path must end in a clean error or a decoded message; a decoded message's fields
// are the fixed sizes the protocol gives, and the bytes handed back for the secrets are
// exactly the bytes read.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "chain/p2p/connection/handshake.h"
#include "platform/net/mem_stream.h"

using namespace corvex;
using namespace corvex::p2p::connection;

namespace {

const ecies::PrivateKey& Own() {
  static const auto* k = new ecies::PrivateKey(*ecies::ImportECDSA(std::vector<uint8_t>(32, 7)));
  return *k;
}

// A fixed source, so that a run repeats.
class Counter final : public RandomSource {
 public:
  Status Read(std::span<uint8_t> out) override {
    for (auto& b : out) b = static_cast<uint8_t>(++n_ * 13);
    return {};
  }

 private:
  uint64_t n_ = 0;
};

// The EIP-8 form of any plaintext: size || ECIES(plaintext) with the size as MAC data.
std::vector<uint8_t> Seal(std::span<const uint8_t> plaintext) {
  Counter rand;
  size_t n = plaintext.size() + eciesOverhead;
  if (n > 0xffff) return {};
  uint8_t prefix[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  auto enc = ecies::Encrypt(rand, Own().pub, plaintext, {}, prefix);
  if (!enc) std::abort();
  std::vector<uint8_t> out(prefix, prefix + 2);
  out.insert(out.end(), enc->begin(), enc->end());
  return out;
}

void Check(const Expected<std::vector<uint8_t>>& got, const net::MemStream& s) {
  if (got && got->size() != s.consumed()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 4;
  std::span<const uint8_t> rest(data + 1, size - 1);
  std::vector<uint8_t> wire =
      mode >= 2 ? Seal(rest) : std::vector<uint8_t>(rest.begin(), rest.end());
  net::MemStream s(wire, 97);
  if (mode % 2 == 0) {
    authMsgV4 msg;
    auto got = readAuthMsg(s, Own(), &msg);
    Check(got, s);
    if (got) {
      encHandshake h;
      (void)h.handleAuthMsg(msg, Own());
    }
  } else {
    authRespV4 msg;
    auto got = readAuthResp(s, Own(), &msg);
    Check(got, s);
    if (got) {
      encHandshake h;
      h.initiator = true;
      (void)h.handleAuthResp(msg);
    }
  }
  return 0;
}
