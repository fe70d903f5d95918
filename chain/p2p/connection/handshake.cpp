/*
 * Runs both sides of the handshake and derives the frame layer's secrets from it. The initiator
 * seals an auth and reads the ack; the receiver reads the auth, learns from it who the peer is,
 * and answers. Each side fills an encHandshake on the way and ends in Secrets, which needs both
 * nonces, the peer's static key, our ephemeral private key and the peer's ephemeral public key.
 * The raw bytes of both messages are kept to the end because they go into the MAC states.
 */
#include "chain/p2p/connection/handshake.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "chain/crypto/keys/keccak.h"
#include "chain/crypto/secp256k1/secp256k1.h"

namespace corvex::p2p::connection {

namespace {

using Bytes = std::vector<uint8_t>;

// The result is as long as a, and b must be at least that long; the callers pass 32 bytes for
// both.
Bytes Xor(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Bytes out(a.size());
  for (size_t i = 0; i < a.size(); i++) out[i] = a[i] ^ b[i];
  return out;
}

// X of (own static key x peer's static key), 32 bytes.
Expected<Bytes> StaticSharedSecret(const ecies::PrivateKey& prv, const ecies::PublicKey& pub) {
  return ecies::GenerateShared(prv, pub, sskLen, sskLen);
}

// The padding of an EIP-8 message: not secret, so the cheap generator will do.
int PadLength(int pad) {
  if (pad >= 0) return pad;
  thread_local std::minstd_rand gen{std::random_device{}()};
  // gen() % 200 lies in 0..199, which gives 100 to 299.
  return 100 + static_cast<int>(gen() % 200);
}

template <class M>
Expected<Bytes> SealEIP8(const M& msg, const ecies::PublicKey& to, RandomSource& rand, int pad) {
  auto body = rlp::EncodeToBytes(msg);
  if (!body) return Fail(body.error());
  // The padding also keeps an auth long enough for the reader. With an empty Rest its RLP takes
  // 169 bytes, and 169 + 113 = 282 would fall below the 307 that ReadSealed asks for; 100 bytes of
  // padding make it 382.
  body->resize(body->size() + PadLength(pad), 0);
  const size_t size = body->size() + eciesOverhead;
  if (size > 0xffff) return Fail("handshake message too large");
  // The size leaves out these two bytes themselves. It has to be known before encrypting, since
  // the prefix is authenticated along with the message.
  uint8_t prefix[2] = {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  auto enc = ecies::Encrypt(rand, to, *body, {}, prefix);
  if (!enc) return Fail(enc.error());
  Bytes out(prefix, prefix + 2);
  out.insert(out.end(), enc->begin(), enc->end());
  return out;
}

struct Sealed {
  Bytes wire;       // every byte read
  Bytes plaintext;  // what the ECIES layer opened
  bool plain = false;
};

// Reads a plain message of exactly plain_size bytes, or else an EIP-8 one.
Expected<Sealed> ReadSealed(net::ByteStream& r, const ecies::PrivateKey& prv, size_t plain_size) {
  Sealed s;
  s.wire.resize(plain_size);
  if (auto st = r.ReadFull(s.wire); !st) return Fail(st.error());
  // Nothing in the stream announces the form, so the plain one is tried first, and a failure to
  // decrypt means EIP-8, not an error. Both forms are longer than what has been read or equal to
  // it, so no byte of a later message is taken.
  if (auto dec = ecies::Decrypt(prv, s.wire, {}, {})) {
    s.plaintext = std::move(*dec);
    s.plain = true;
    return s;
  }
  const size_t size = (size_t{s.wire[0]} << 8) | s.wire[1];
  // Also keeps the resize below from cutting off bytes already read, and the subspan after it
  // within the buffer.
  if (size < plain_size) {
    return Fail(fmt::format("size underflow, need at least {} bytes", plain_size));
  }
  // With a size of 382 the auth is 384 bytes on the wire; 307 are here already, so 77 more are
  // read.
  s.wire.resize(size + 2);
  if (auto st = r.ReadFull(std::span(s.wire).subspan(plain_size)); !st) {
    return Fail(st.error());
  }
  auto dec = ecies::Decrypt(prv, std::span(s.wire).subspan(2), {}, std::span(s.wire).first(2));
  if (!dec) return Fail(dec.error());
  s.plaintext = std::move(*dec);
  return s;
}

// One RLP list from the front of the plaintext; the zero padding after it is not read.
template <class M>
Status DecodeFront(const Bytes& plaintext, M* msg) {
  rlp::BytesReader br(plaintext);
  return rlp::Decode(br, msg);
}

// Takes the first N bytes of src, which must hold at least that many.
template <size_t N>
void CopyTo(std::array<uint8_t, N>& dst, std::span<const uint8_t> src) {
  std::copy_n(src.begin(), N, dst.begin());
}

}  // namespace

bool isInitiator(std::span<const uint8_t> own_pub, std::span<const uint8_t> peer_pub) {
  auto x = [](std::span<const uint8_t> p) {
    // Drops the leading 0x04 of a 65-byte key, so that the two forms can be compared with each
    // other.
    return p.size() == 65 ? p.subspan(1, 32) : p.first(32);
  };
  auto own = x(own_pub), peer = x(peer_pub);
  // The peer's X smaller than ours: we answer. Big-endian, so bytewise order is numeric.
  bool peer_smaller =
      std::lexicographical_compare(peer.begin(), peer.end(), own.begin(), own.end());
  return !peer_smaller;
}

Expected<ecies::PublicKey> importPublicKey(std::span<const uint8_t> pub) {
  Bytes pub65;
  if (pub.size() == 64) {
    pub65.push_back(0x04);
    pub65.insert(pub65.end(), pub.begin(), pub.end());
  } else if (pub.size() == 65) {
    pub65.assign(pub.begin(), pub.end());
  } else {
    return Fail(fmt::format("invalid public key length {} (expect 64/65)", pub.size()));
  }
  // The parsed key is not used further; this call is here to reject a point that is not on the
  // curve.
  auto parsed = crypto::UnmarshalPubkey(pub65);
  if (!parsed) return Fail(parsed.error());
  return ecies::ImportECDSAPublic(pub65);
}

std::vector<uint8_t> exportPubkey(const ecies::PublicKey& pub) {
  return crypto::secp256k1::S256().Marshal(pub.X, pub.Y);
}

Expected<authMsgV4> encHandshake::makeAuthMsg(const ecies::PrivateKey& prv) const {
  auto token = StaticSharedSecret(prv, remote);
  if (!token) return Fail(token.error());
  // The receiver can rebuild this value from its own static key and the nonce in the message.
  // Recovering the signer from it yields our ephemeral public key, which is why the auth has no
  // field for that key.
  Bytes signed_msg = Xor(*token, initNonce);
  auto sig = crypto::secp256k1::Sign(signed_msg, randomPrivKey.D.bytes());
  if (!sig) return Fail(sig.error());
  authMsgV4 msg;
  CopyTo(msg.Signature, *sig);
  const Bytes own = exportPubkey(prv.pub);
  CopyTo(msg.InitiatorPubkey, std::span(own).subspan(1));
  msg.Nonce = initNonce;
  msg.Version = 4;
  return msg;
}

Status encHandshake::handleAuthMsg(const authMsgV4& msg, const ecies::PrivateKey& prv) {
  auto rpub = importPublicKey(msg.InitiatorPubkey);
  if (!rpub) return Fail(rpub.error());
  // remote must be set before the shared secret is computed, as it is the peer's half of it.
  remote = *rpub;
  initNonce = msg.Nonce;
  auto token = StaticSharedSecret(prv, remote);
  if (!token) return Fail(token.error());
  Bytes signed_msg = Xor(*token, initNonce);
  auto random_pub = crypto::secp256k1::RecoverPubkey(signed_msg, msg.Signature);
  if (!random_pub) return Fail(random_pub.error());
  auto imported = importPublicKey(*random_pub);
  if (!imported) return Fail(imported.error());
  remoteRandomPub = *imported;
  return {};
}

// Needs randomPrivKey and respNonce to be filled in first.
authRespV4 encHandshake::makeAuthResp() const {
  authRespV4 msg;
  const Bytes eph = exportPubkey(randomPrivKey.pub);
  CopyTo(msg.RandomPubkey, std::span(eph).subspan(1));
  msg.Nonce = respNonce;
  msg.Version = 4;
  return msg;
}

Status encHandshake::handleAuthResp(const authRespV4& msg) {
  respNonce = msg.Nonce;
  auto imported = importPublicKey(msg.RandomPubkey);
  if (!imported) return Fail(imported.error());
  remoteRandomPub = *imported;
  return {};
}

// Both sides reach the same keys because the ephemeral secret is the same from either end and the
// nonces are hashed in a fixed order, the receiver's first. Each key is the hash of that secret
// with the previous result: shared, then AES, then MAC.
Expected<secrets> encHandshake::Secrets(std::span<const uint8_t> auth,
                                        std::span<const uint8_t> authResp) const {
  auto ecdhe = ecies::GenerateShared(randomPrivKey, remoteRandomPub, sskLen, sskLen);
  if (!ecdhe) return Fail(ecdhe.error());
  common::Hash shared = crypto::Keccak256(*ecdhe, crypto::Keccak256(respNonce, initNonce));
  common::Hash aes = crypto::Keccak256(*ecdhe, shared);
  common::Hash mac = crypto::Keccak256(*ecdhe, aes);
  auto remote_bytes = exportPubkey(remote);
  auto [remote_key, st] = crypto::PublicKeyFromBytes(remote_bytes);
  if (!st) return Fail(st.error());

  secrets s;
  s.Remote = remote_key;
  std::copy(aes.begin(), aes.end(), s.AES.begin());
  std::copy(mac.begin(), mac.end(), s.MAC.begin());
  crypto::KeccakState mac1 = crypto::NewKeccak256();
  mac1.Write(Xor(s.MAC, respNonce));
  mac1.Write(auth);
  crypto::KeccakState mac2 = crypto::NewKeccak256();
  mac2.Write(Xor(s.MAC, initNonce));
  mac2.Write(authResp);
  // mac1 has absorbed the auth and mac2 the ack. The initiator sent the auth, so mac1 is its
  // egress state and the receiver's ingress state; without the swap the first header MAC would not
  // match.
  if (initiator) {
    s.EgressMAC = mac1;
    s.IngressMAC = mac2;
  } else {
    s.EgressMAC = mac2;
    s.IngressMAC = mac1;
  }
  return s;
}

Expected<std::vector<uint8_t>> sealEIP8(const authMsgV4& msg, const ecies::PublicKey& to,
                                        RandomSource& rand, int pad) {
  return SealEIP8(msg, to, rand, pad);
}

Expected<std::vector<uint8_t>> sealEIP8(const authRespV4& msg, const ecies::PublicKey& to,
                                        RandomSource& rand, int pad) {
  return SealEIP8(msg, to, rand, pad);
}

Expected<std::vector<uint8_t>> sealPlainResp(const authRespV4& msg, const ecies::PublicKey& to,
                                             RandomSource& rand) {
  // The last of the 97 bytes stays zero. ECIES adds 113, which makes the 210 that readAuthResp
  // reads first.
  Bytes buf(authRespLen, 0);
  std::copy(msg.RandomPubkey.begin(), msg.RandomPubkey.end(), buf.begin());
  std::copy(msg.Nonce.begin(), msg.Nonce.end(), buf.begin() + pubLen);
  return ecies::Encrypt(rand, to, buf, {}, {});
}

Expected<std::vector<uint8_t>> readAuthMsg(net::ByteStream& r, const ecies::PrivateKey& prv,
                                           authMsgV4* msg) {
  auto s = ReadSealed(r, prv, encAuthMsgLen);
  if (!s) return Fail(s.error());
  if (s->plain) {
    // The fixed offsets below rely on this length: the key starts at 65 + 32 = 97 and the nonce at
    // 161, which leaves the byte at 193 unread.
    if (s->plaintext.size() != authMsgLen) return Fail(ecies::ErrInvalidMessage);
    std::span<const uint8_t> p = s->plaintext;
    CopyTo(msg->Signature, p.subspan(0, sigLen));
    CopyTo(msg->InitiatorPubkey, p.subspan(sigLen + shaLen, pubLen));
    CopyTo(msg->Nonce, p.subspan(sigLen + shaLen + pubLen, shaLen));
    msg->Version = 4;
    msg->gotPlain = true;
  } else if (auto st = DecodeFront(s->plaintext, msg); !st) {
    return Fail(st.error());
  }
  // For the EIP-8 form this includes the two size bytes, just as the sender hashed them.
  return std::move(s->wire);
}

Expected<std::vector<uint8_t>> readAuthResp(net::ByteStream& r, const ecies::PrivateKey& prv,
                                            authRespV4* msg) {
  auto s = ReadSealed(r, prv, encAuthRespLen);
  if (!s) return Fail(s.error());
  if (s->plain) {
    if (s->plaintext.size() != authRespLen) return Fail(ecies::ErrInvalidMessage);
    std::span<const uint8_t> p = s->plaintext;
    CopyTo(msg->RandomPubkey, p.subspan(0, pubLen));
    CopyTo(msg->Nonce, p.subspan(pubLen, shaLen));
    msg->Version = 4;
  } else if (auto st = DecodeFront(s->plaintext, msg); !st) {
    return Fail(st.error());
  }
  return std::move(s->wire);
}

Expected<secrets> initiatorEncHandshake(net::ByteStream& conn, const ecies::PrivateKey& prv,
                                        const ecies::PublicKey& remote, RandomSource& rand) {
  encHandshake h;
  h.initiator = true;
  h.remote = remote;
  // The nonce and the ephemeral key must exist before makeAuthMsg, which signs the one with the
  // other.
  if (auto st = rand.Read(h.initNonce); !st) return Fail(st.error());
  auto eph = ecies::GenerateKey(rand, ecies::Secp256k1());
  if (!eph) return Fail(eph.error());
  h.randomPrivKey = std::move(*eph);

  auto auth = h.makeAuthMsg(prv);
  if (!auth) return Fail(auth.error());
  auto auth_packet = sealEIP8(*auth, h.remote, rand);
  if (!auth_packet) return Fail(auth_packet.error());
  if (auto st = conn.Write(*auth_packet); !st) return Fail(st.error());

  authRespV4 resp;
  auto resp_packet = readAuthResp(conn, prv, &resp);
  if (!resp_packet) return Fail(resp_packet.error());
  if (auto st = h.handleAuthResp(resp); !st) return Fail(st.error());
  // Takes the sealed packets, not the decoded messages: encoding again would give other padding
  // and other ciphertext, and the MAC states would differ from the peer's.
  return h.Secrets(*auth_packet, *resp_packet);
}

Expected<secrets> receiverEncHandshake(net::ByteStream& conn, const ecies::PrivateKey& prv,
                                       RandomSource& rand) {
  authMsgV4 auth;
  auto auth_packet = readAuthMsg(conn, prv, &auth);
  if (!auth_packet) return Fail(auth_packet.error());
  encHandshake h;
  // Sets h.remote, the key the ack is sealed to; the receiver does not know its peer before this.
  if (auto st = h.handleAuthMsg(auth, prv); !st) return Fail(st.error());
  auto eph = ecies::GenerateKey(rand, ecies::Secp256k1());
  if (!eph) return Fail(eph.error());
  h.randomPrivKey = std::move(*eph);
  if (auto st = rand.Read(h.respNonce); !st) return Fail(st.error());

  authRespV4 resp = h.makeAuthResp();
  auto resp_packet =
      auth.gotPlain ? sealPlainResp(resp, h.remote, rand) : sealEIP8(resp, h.remote, rand);
  if (!resp_packet) return Fail(resp_packet.error());
  if (auto st = conn.Write(*resp_packet); !st) return Fail(st.error());
  return h.Secrets(*auth_packet, *resp_packet);
}

}  // namespace corvex::p2p::connection
