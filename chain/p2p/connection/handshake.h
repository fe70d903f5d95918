// The key agreement that turns a connection's plain byte stream into encrypted frames,
// handshake version 4, with the EIP-8 forms of its two messages.
//
// Roles come from the two static keys, not from who dialled: the side whose own public
// X coordinate is larger answers (the receiver), the other opens (the initiator); equal
// X coordinates make both sides initiators, and the handshake fails (isInitiator).
//
//   initiator -> receiver   auth:  EIP-8 form always
//   receiver  -> initiator  ack:   the form the auth came in (plain or EIP-8)
//
// Wire forms (ECIES of chain/crypto/ecies, to the other side's static key):
//   EIP-8:  size (2 bytes, big-endian) || ECIES(RLP list || 100..299 zero bytes), the two
//           size bytes being the ECIES shared MAC data. The auth list is
//           [Signature 65, InitiatorPubkey 64, Nonce 32, Version 4, ...]; the ack list
//           [RandomPubkey 64, Nonce 32, Version 4, ...]. Items after Version are kept
//           in Rest and otherwise ignored.
//   plain:  ECIES without shared data of a fixed layout, 307 bytes for an auth
//           (Signature 65, 32 skipped, InitiatorPubkey 64, Nonce 32, 1 skipped) and 210
//           for an ack (RandomPubkey 64, Nonce 32, 1 zero byte). Accepted, and an ack is
//           answered in it, but an auth is never sent in it.
//
// The secrets (AES and MAC keys, and the two running Keccak-256 MAC states) are derived
// from the ephemeral Diffie-Hellman secret, both nonces and the exact bytes of both
// messages as they travelled (encHandshake::Secrets).
//
// Thread safety: a handshake runs on one thread; the functions keep no shared state.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "chain/crypto/ecies/ecies.h"
#include "chain/crypto/keys/keys.h"
#include "chain/crypto/sha3/sha3.h"
#include "chain/rlp/rlp.h"
#include "platform/error/error.h"
#include "platform/net/byte_stream.h"
#include "platform/random/random.h"

namespace corvex::p2p::connection {

namespace ecies = crypto::ecies;

inline constexpr size_t sskLen = 16;  // ECDH key and MAC length asked: 32-byte secrets
inline constexpr size_t sigLen = 65;
inline constexpr size_t pubLen = 64;
inline constexpr size_t shaLen = 32;
inline constexpr size_t authMsgLen = sigLen + shaLen + pubLen + shaLen + 1;  // 194
inline constexpr size_t authRespLen = pubLen + shaLen + 1;                   // 97
inline constexpr size_t eciesOverhead = 65 + 16 + 32;                        // 113
inline constexpr size_t encAuthMsgLen = authMsgLen + eciesOverhead;          // 307
inline constexpr size_t encAuthRespLen = authRespLen + eciesOverhead;        // 210
inline constexpr uint32_t maxUint24 = 16777215;

struct authMsgV4 {
  bool gotPlain = false;  // arrived in the plain form; not encoded
  std::array<uint8_t, sigLen> Signature{};
  std::array<uint8_t, pubLen> InitiatorPubkey{};
  std::array<uint8_t, shaLen> Nonce{};
  uint64_t Version = 4;
  std::vector<rlp::Any> Rest;  // items after Version, ignored
};
CORVEX_RLP_RECORD(authMsgV4, "connection.authMsgV4", (gotPlain, "-"), Signature, InitiatorPubkey,
                  Nonce, Version, (Rest, "tail"));

struct authRespV4 {
  std::array<uint8_t, pubLen> RandomPubkey{};
  std::array<uint8_t, shaLen> Nonce{};
  uint64_t Version = 4;
  std::vector<rlp::Any> Rest;
};
CORVEX_RLP_RECORD(authRespV4, "connection.authRespV4", RandomPubkey, Nonce, Version,
                  (Rest, "tail"));

// What a finished handshake leaves: the keys of the frame layer and its MAC states.
struct secrets {
  crypto::PublicKey Remote;  // the peer's static key
  std::array<uint8_t, 32> AES{};
  std::array<uint8_t, 32> MAC{};
  crypto::KeccakState EgressMAC = crypto::NewKeccak256();
  crypto::KeccakState IngressMAC = crypto::NewKeccak256();
  std::vector<uint8_t> Token;  // never filled
};

// The state of one handshake. The exchange functions below fill it; tests and replays
// may fill the nonces and keys themselves and call the steps one by one.
struct encHandshake {
  bool initiator = false;
  ecies::PublicKey remote;  // the peer's static key
  std::array<uint8_t, shaLen> initNonce{};
  std::array<uint8_t, shaLen> respNonce{};
  ecies::PrivateKey randomPrivKey;  // our ephemeral key
  ecies::PublicKey remoteRandomPub;

  // The initiator's auth message, signed with randomPrivKey over
  // (static shared secret XOR initNonce).
  Expected<authMsgV4> makeAuthMsg(const ecies::PrivateKey& prv) const;
  // The receiver takes in an auth: remote, initNonce, and remoteRandomPub recovered from
  // the signature.
  Status handleAuthMsg(const authMsgV4& msg, const ecies::PrivateKey& prv);
  authRespV4 makeAuthResp() const;
  // The initiator takes in the ack: respNonce and remoteRandomPub.
  Status handleAuthResp(const authRespV4& msg);
  // The secrets, from the exact bytes of the auth and the ack as they travelled.
  Expected<secrets> Secrets(std::span<const uint8_t> auth, std::span<const uint8_t> authResp) const;
};

// Whether this side opens the handshake: the peer's X is not smaller than our own.
// Both keys are 65-byte (0x04 || X || Y) or 64-byte (X || Y) forms.
bool isInitiator(std::span<const uint8_t> own_pub, std::span<const uint8_t> peer_pub);

// 64 bytes get 0x04 in front, 65 are taken as they are, any other length fails with
// "invalid public key length N (expect 64/65)"; the point must be on the curve
// ("invalid secp256k1 public key").
Expected<ecies::PublicKey> importPublicKey(std::span<const uint8_t> pub);
// 0x04 || X || Y of an ECIES key.
std::vector<uint8_t> exportPubkey(const ecies::PublicKey& pub);

// Seals an auth or ack in the EIP-8 form, padding with `pad` zero bytes (100 to 299 when
// negative, chosen at random).
Expected<std::vector<uint8_t>> sealEIP8(const authMsgV4& msg, const ecies::PublicKey& to,
                                        RandomSource& rand, int pad = -1);
Expected<std::vector<uint8_t>> sealEIP8(const authRespV4& msg, const ecies::PublicKey& to,
                                        RandomSource& rand, int pad = -1);
// The plain 210-byte ack.
Expected<std::vector<uint8_t>> sealPlainResp(const authRespV4& msg, const ecies::PublicKey& to,
                                             RandomSource& rand);

// Reads one message from r, in either form; gives back every byte it read, which is what
// the secrets are derived from. Fails with "size underflow, need at least 307 bytes"
// (210 for an ack) when the message is not plain and its size prefix is too small.
Expected<std::vector<uint8_t>> readAuthMsg(net::ByteStream& r, const ecies::PrivateKey& prv,
                                           authMsgV4* msg);
Expected<std::vector<uint8_t>> readAuthResp(net::ByteStream& r, const ecies::PrivateKey& prv,
                                            authRespV4* msg);

// The two exchanges over a connection's byte stream.
Expected<secrets> initiatorEncHandshake(net::ByteStream& conn, const ecies::PrivateKey& prv,
                                        const ecies::PublicKey& remote,
                                        RandomSource& rand = SystemRandom());
Expected<secrets> receiverEncHandshake(net::ByteStream& conn, const ecies::PrivateKey& prv,
                                       RandomSource& rand = SystemRandom());

}  // namespace corvex::p2p::connection
