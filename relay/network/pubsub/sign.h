// Message signatures and the signature policy.
//
// A signature covers "libp2p-pubsub:" (14 ASCII bytes) followed by the protobuf encoding of
// the message without its `signature` and `key` fields (unknown fields included), made with
// the author's key in that key type's own scheme. The author's public key comes from the
// author ID when the ID embeds it (Ed25519, secp256k1) and otherwise from the message's
// `key` field (RSA), which must then name the author.
//
// Thread safety: free functions over values; call them from any thread.
#pragma once

#include <cstdint>

#include "platform/error/error.h"
#include "platform/libp2p/crypto/keys.h"
#include "platform/libp2p/peer_id.h"
#include "relay/network/pubsub/pb/rpc.h"

namespace corvex::relay::network::pubsub {

// Two flag bits: 1 signs own messages, 2 applies the strict admission rules to incoming
// ones.
using MessageSignaturePolicy = uint8_t;
inline constexpr MessageSignaturePolicy kMsgSigning = 1;
inline constexpr MessageSignaturePolicy kMsgVerification = 2;

inline bool mustSign(MessageSignaturePolicy p) { return (p & kMsgSigning) != 0; }
inline bool mustVerify(MessageSignaturePolicy p) { return (p & kMsgVerification) != 0; }

inline constexpr char SignPrefix[] = "libp2p-pubsub:";

// Signs *m (which has no signature or key yet) for author `pid`. On a signing error *m is
// unchanged; the key field is set only when `pid` does not embed the key.
Status signMessage(const libp2p::PeerId& pid, const libp2p::crypto::PrivateKey& key,
                   pb::Message* m);

// ok when m's signature is valid for its author. Errors: those of messagePubKey, and
// "invalid signature".
Status verifyMessageSignature(const pb::Message& m);

// The key that must have signed m. Errors: the peer-ID parse error of `from`;
// "cannot extract signing key: %s" (for an ID that does not embed its key, with
// "public key is not embedded in peer ID"); "cannot unmarshal signing key: %s";
// "bad signing key; source ID %s doesn't match key".
Expected<libp2p::crypto::PublicKey> messagePubKey(const pb::Message& m);

}  // namespace corvex::relay::network::pubsub
