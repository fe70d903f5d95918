// Signed envelope: a payload with its type, signed by a peer's identity key for one domain.
//
//   message Envelope {            (proto3: empty fields are not written)
//     bytes public_key   = 1;     the signer's PublicKey protobuf
//     bytes payload_type = 2;     multicodec hint of the payload, e.g. 03 01 for a peer record
//     bytes payload      = 3;
//     bytes signature    = 5;
//   }
//   signed bytes = uvarint(len domain) ‖ domain ‖ uvarint(len type) ‖ type
//                ‖ uvarint(len payload) ‖ payload
// The domain is never sent; a reader names the domain it expects, so a signature made for one
// purpose cannot be replayed for another.
//
// Thread safety: Envelope is a value; const methods may be called from any number of threads.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/libp2p/crypto/keys.h"

namespace corvex::libp2p {

extern const Error kErrEnvelope;        // kind of "envelope: ..."
extern const Error kErrBadSignature;    // "envelope: signature does not verify"

struct Envelope {
  crypto::PublicKey public_key;
  std::vector<uint8_t> payload_type;
  std::vector<uint8_t> payload;
  std::vector<uint8_t> signature;

  std::vector<uint8_t> Marshal() const;

  static Expected<Envelope> Seal(const crypto::PrivateKey& key, std::string_view domain,
                                 std::span<const uint8_t> payload_type,
                                 std::span<const uint8_t> payload);
  // Decodes and verifies the signature for `domain`; nothing of the payload is trusted, or
  // even looked at, before that.
  static Expected<Envelope> Open(std::span<const uint8_t> bytes, std::string_view domain);
};

std::vector<uint8_t> EnvelopeSigningInput(std::string_view domain,
                                          std::span<const uint8_t> payload_type,
                                          std::span<const uint8_t> payload);

}  // namespace corvex::libp2p
