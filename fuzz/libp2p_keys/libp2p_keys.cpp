// Key, peer ID and signed-record readers on outside input: a marshalled public key (as
// handshakes and identify carry it), a private key (as a key file holds it), a peer ID in
// binary and text, and a peer-record envelope. What is accepted must marshal back to a form
// that reads the same, and verifying a signature must never fail in any other way.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/libp2p/crypto/keys.h"
#include "platform/libp2p/peer_id.h"
#include "platform/libp2p/peer_record.h"

using namespace corvex::libp2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 8192) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      if (auto k = crypto::PublicKey::Unmarshal(in)) {
        auto again = crypto::PublicKey::Unmarshal(k->Marshal());
        if (!again || !(*again == *k)) abort();
        (void)k->Verify(in, in);
        auto id = PeerId::FromPublicKey(*k);
        if (!id.Matches(*k) || !PeerId::FromBytes(id.bytes())) abort();
      }
      break;
    case 1:
      if (auto k = crypto::PrivateKey::Unmarshal(in)) {
        auto m = k->Marshal();
        auto again = crypto::PrivateKey::Unmarshal(m);
        if (!again || again->Marshal() != m) abort();
      }
      break;
    case 2:
      if (auto id = PeerId::FromBytes(in)) {
        auto parsed = PeerId::Parse(id->ToString());
        auto by_cid = PeerId::Parse(id->ToCidString());
        if (!parsed || *parsed != *id || !by_cid || *by_cid != *id) abort();
        (void)id->ExtractPublicKey();
      }
      break;
    case 3:
      if (auto id = PeerId::Parse(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()))) {
        if (!PeerId::FromBytes(id->bytes())) abort();
      }
      break;
    default:
      (void)PeerRecord::Open(in);
      (void)PeerRecord::Unmarshal(in);
  }
  return 0;
}
