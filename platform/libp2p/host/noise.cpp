/*
 * Secures a TCP connection with a Noise XX handshake, then carries data over it as length-prefixed
 * ChaCha20-Poly1305 frames. The handshake checks the peer's signed static key and leaves the
 * connection one cipher state per direction. Reads decrypt a frame in place in a pooled buffer and
 * hand out plaintext from there; writes seal frames under one lock. Optional threads read sealed
 * frames ahead and send sealed frames behind. In each direction frames must travel in the order
 * they were sealed, because the nonce is a counter kept by both ends and not sent.
 */
#include "platform/libp2p/host/noise.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>

#include "platform/protowire/table.h"
#include "platform/protowire/writer.h"

namespace corvex::libp2p::host {

namespace pw = corvex::protowire;

const Error kErrHandshake("noise: handshake failed");

namespace {

constexpr char kProtocolName[] = "Noise_XX_25519_ChaChaPoly_SHA256";
constexpr char kSigPrefix[] = "noise-libp2p-static-key:";

// Gives the failure the kind kErrHandshake, whatever its text, and keeps the underlying error as
// the cause.
Error HandshakeError(const std::string& what, Error cause = {}) {
  return Error::OfKind(kErrHandshake, "noise: " + what, std::move(cause));
}

void Hmac(const uint8_t key[32], std::span<const uint8_t> data, uint8_t out[32]) {
  unsigned len = 32;
  HMAC(EVP_sha256(), key, 32, data.data(), data.size(), out, &len);
}

// The Noise HKDF with two outputs.
void Hkdf(const uint8_t ck[32], std::span<const uint8_t> ikm, uint8_t o1[32], uint8_t o2[32]) {
  uint8_t t[32];
  // The extract step. This is the last read of ck, so o1 may be the same memory, as it is when
  // MixDh replaces its chaining key.
  Hmac(ck, ikm, t);
  uint8_t one = 1;
  Hmac(t, {&one, 1}, o1);
  // The second output is the HMAC of the first output followed by the byte 2, so o1 has to be
  // finished before it.
  uint8_t buf[33];
  memcpy(buf, o1, 32);
  buf[32] = 2;
  Hmac(t, buf, o2);
  OPENSSL_cleanse(t, sizeof t);
}

// Owns its EVP_PKEY and frees it once; copies are deleted because two owners would free the same
// key.
struct X25519Key {
  EVP_PKEY* pkey = nullptr;
  uint8_t pub[32];
  X25519Key() {
    pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    size_t len = 32;
    EVP_PKEY_get_raw_public_key(pkey, pub, &len);
  }
  ~X25519Key() { EVP_PKEY_free(pkey); }
  X25519Key(const X25519Key&) = delete;
  X25519Key& operator=(const X25519Key&) = delete;

  Status Dh(const uint8_t remote[32], uint8_t out[32]) const {
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remote, 32);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    size_t len = 32;
    // The chain stops at the first step that fails. Both frees below accept null, so one way out
    // serves success and every failure.
    bool ok = peer && ctx && EVP_PKEY_derive_init(ctx) == 1 &&
              EVP_PKEY_derive_set_peer(ctx, peer) == 1 && EVP_PKEY_derive(ctx, out, &len) == 1 &&
              len == 32;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    // A low-order remote point gives an all-zero secret, which OpenSSL refuses too.
    if (!ok) return Fail(HandshakeError("key agreement failed"));
    return {};
  }
};

}  // namespace

CipherState::CipherState() : ctx_(EVP_CIPHER_CTX_new()) {}
CipherState::~CipherState() {
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(key_, sizeof key_);
}

// Restarts the nonce at 0, so a key must not be set a second time after use: a repeated pair of
// key and nonce breaks ChaCha20-Poly1305. The direction is left open here (-1), and each message
// then sets only its nonce and direction on the same context.
void CipherState::SetKey(const uint8_t key[32]) {
  memcpy(key_, key, 32);
  has_key_ = true;
  n_ = 0;
  EVP_CipherInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key_, nullptr, -1);
}

// Four zero bytes, then the counter with its lowest byte first: for n_ = 258, out[4] is 2, out[5]
// is 1 and the rest are 0.
void CipherState::Nonce(uint8_t out[12]) const {
  memset(out, 0, 4);
  for (int i = 0; i < 8; i++) out[4 + i] = static_cast<uint8_t>(n_ >> (8 * i));
}

Status CipherState::Encrypt(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext,
                            std::vector<uint8_t>* out) {
  // Without a key the text passes through unchanged, as Noise defines it for the handshake.
  // EncryptTo refuses instead, so a data frame cannot go out in the clear by this path.
  if (!has_key_) {
    out->insert(out->end(), plaintext.begin(), plaintext.end());
    return {};
  }
  // Appends to what is there, such as the ephemeral key at the front of a handshake message, and
  // on failure cuts back to exactly that.
  size_t at = out->size();
  out->resize(at + plaintext.size() + 16);
  const std::span<const uint8_t> parts[] = {plaintext};
  if (auto st = EncryptTo(ad, parts, out->data() + at); !st) {
    out->resize(at);
    return st;
  }
  return {};
}

Status CipherState::Decrypt(std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext,
                            std::vector<uint8_t>* out) {
  if (!has_key_) {
    out->insert(out->end(), ciphertext.begin(), ciphertext.end());
    return {};
  }
  if (ciphertext.size() < 16) return Fail(Error("noise: message shorter than its tag"));
  // The ciphertext is copied to the end of the output and opened there, which leaves the caller's
  // input untouched for the hash that follows in the handshake. The 16 bytes of tag are cut off
  // last.
  size_t at = out->size();
  out->insert(out->end(), ciphertext.begin(), ciphertext.end());
  if (auto st = DecryptInPlace(ad, {out->data() + at, ciphertext.size()}); !st) {
    out->resize(at);
    return st;
  }
  out->resize(out->size() - 16);
  return {};
}

Status CipherState::EncryptTo(std::span<const uint8_t> ad,
                              std::span<const std::span<const uint8_t>> parts, uint8_t* out) {
  if (!has_key_) return Fail(Error("noise: no key to encrypt with"));
  // Refusing the highest counter value keeps n_ from wrapping to 0 and using a nonce twice under
  // one key.
  if (n_ == UINT64_MAX) return Fail(Error("noise: nonces used up"));
  uint8_t nonce[12];
  Nonce(nonce);
  int len = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 1) != 1 ||
      (!ad.empty() &&
       EVP_CipherUpdate(ctx_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)) {
    return Fail(Error("noise: encryption failed"));
  }
  // The cipher is a stream cipher: each part gives as many bytes as it takes, so the parts join
  // into one ciphertext. At the end done is the plaintext length, which is where the tag belongs.
  size_t done = 0;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (EVP_CipherUpdate(ctx_, out + done, &len, part.data(), static_cast<int>(part.size())) != 1) {
      return Fail(Error("noise: encryption failed"));
    }
    done += part.size();
  }
  if (EVP_CipherFinal_ex(ctx_, out + done, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, out + done) != 1) {
    return Fail(Error("noise: encryption failed"));
  }
  // Counted only after success. The receiver counts opened messages the same way, so a lost,
  // repeated or reordered message no longer fits its nonce.
  n_++;
  return {};
}

Status CipherState::DecryptInPlace(std::span<const uint8_t> ad, std::span<uint8_t> msg) {
  if (!has_key_) return Fail(Error("noise: no key to decrypt with"));
  if (msg.size() < 16) return Fail(Error("noise: message shorter than its tag"));
  size_t plen = msg.size() - 16;
  uint8_t nonce[12];
  Nonce(nonce);
  int len = 0;
  uint8_t tag[16];
  memcpy(tag, msg.data() + plen, 16);
  // The order is fixed: nonce, associated data, ciphertext, then the expected tag, which the final
  // call compares. The decrypted bytes are already in msg before that comparison has been made.
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 0) != 1 ||
      (!ad.empty() &&
       EVP_CipherUpdate(ctx_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      (plen > 0 &&
       EVP_CipherUpdate(ctx_, msg.data(), &len, msg.data(), static_cast<int>(plen)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1 ||
      EVP_CipherFinal_ex(ctx_, msg.data() + plen, &len) != 1) {
    // Forged or damaged: what was decrypted must not be read as if it were the plaintext.
    OPENSSL_cleanse(msg.data(), plen);
    return Fail(Error("noise: message does not authenticate"));
  }
  n_++;
  return {};
}

Expected<HandshakeProof> ParseHandshakePayload(std::span<const uint8_t> payload) {
  static constexpr pw::FieldSpec kFields[] = {
      {1, pw::WireType::kBytes, "IdentityKey"},
      {2, pw::WireType::kBytes, "IdentitySig"},
      {4, pw::WireType::kBytes, "Extensions"},
  };
  static constexpr pw::MessageSpec kSpec{"NoiseHandshakePayload", kFields};
  HandshakeProof proof;
  // The index is the position in kFields and not the field number, so 0 is field 1 and 1 is field
  // 2; the extensions are accepted and dropped. A missing field is no error here and leaves its
  // part of the proof as it was.
  auto st = pw::DecodeMessage(payload, kSpec, [&](int i, const pw::Field& f) {
    if (i == 0) proof.identity_key = f.bytes;
    if (i == 1) proof.identity_sig = f.bytes;
    return Status{};
  });
  if (!st) return Fail(st.error());
  return proof;
}

// The symmetric state of one handshake.
class NoiseHandshaker {
 public:
  NoiseHandshaker(SecureConn* sc, const crypto::PrivateKey& identity, bool initiator,
                  const std::optional<PeerId>& expected)
      : sc_(sc), identity_(identity), initiator_(initiator), expected_(expected) {
    // Noise takes a protocol name of exactly the hash length as the first hash; a shorter one
    // would be padded and a longer one hashed. The assertion keeps the plain copy below correct if
    // the name changes.
    static_assert(sizeof(kProtocolName) - 1 == 32);
    memcpy(h_, kProtocolName, 32);
    memcpy(ck_, h_, 32);
    MixHash({});  // the empty prologue
  }
  ~NoiseHandshaker() {
    OPENSSL_cleanse(ck_, sizeof ck_);
    OPENSSL_cleanse(h_, sizeof h_);
  }

  // Both ends must mix the same bytes and secrets in the same order. The hash is the associated
  // data of each encrypted part and the chaining key feeds each new key, so one difference makes
  // the next decryption fail.
  Status Run() {
    uint8_t re[32], rs[32];
    if (initiator_) {
      // -> e
      std::vector<uint8_t> m1(e_.pub, e_.pub + 32);
      MixHash(m1);
      // The first message has an empty payload, which Noise hashes all the same. The listener
      // matches it by mixing in whatever follows the first 32 bytes.
      MixHash({});
      if (auto st = Send(m1); !st) return st;
      // <- e, ee, s, es, payload
      auto m2 = Receive();
      if (!m2) return Fail(m2.error());
      // 32 bytes of ephemeral key, then the static key as 32 bytes and its 16-byte tag. The
      // payload therefore starts at 80, and one too short for its own tag fails in Decrypt.
      if (m2->size() < 32 + 48) return Fail(HandshakeError("second message too short"));
      memcpy(re, m2->data(), 32);
      MixHash({re, 32});
      if (auto st = MixDh(e_, re); !st) return st;
      std::vector<uint8_t> s_plain;
      if (auto st = DecryptAndHash({m2->data() + 32, 48}, &s_plain); !st) return st;
      memcpy(rs, s_plain.data(), 32);
      if (auto st = MixDh(e_, rs); !st) return st;
      std::vector<uint8_t> payload;
      if (auto st = DecryptAndHash({m2->data() + 80, m2->size() - 80}, &payload); !st) return st;
      // Comes before the third message is built, so a peer that fails the check is not sent our
      // static key or identity.
      if (auto st = CheckPayload(payload, rs); !st) return st;
      // -> s, se, payload
      std::vector<uint8_t> m3;
      if (auto st = EncryptAndHash({s_.pub, 32}, &m3); !st) return st;
      // The static key above was sealed under the previous key. This step changes the key, so the
      // payload must be sealed after it, not before.
      if (auto st = MixDh(s_, re); !st) return st;
      auto p = OurPayload();
      if (!p) return Fail(p.error());
      if (auto st = EncryptAndHash(*p, &m3); !st) return st;
      if (auto st = Send(m3); !st) return st;
    } else {
      auto m1 = Receive();
      if (!m1) return Fail(m1.error());
      if (m1->size() < 32) return Fail(HandshakeError("first message too short"));
      memcpy(re, m1->data(), 32);
      MixHash({re, 32});
      MixHash({m1->data() + 32, m1->size() - 32});  // the (keyless) payload, ignored
      std::vector<uint8_t> m2(e_.pub, e_.pub + 32);
      MixHash({e_.pub, 32});
      if (auto st = MixDh(e_, re); !st) return st;
      if (auto st = EncryptAndHash({s_.pub, 32}, &m2); !st) return st;
      // The listener's end of es: our static key with their ephemeral one gives the secret the
      // initiator gets from its ephemeral key and our static one.
      if (auto st = MixDh(s_, re); !st) return st;
      auto p = OurPayload();
      if (!p) return Fail(p.error());
      if (auto st = EncryptAndHash(*p, &m2); !st) return st;
      if (auto st = Send(m2); !st) return st;
      auto m3 = Receive();
      if (!m3) return Fail(m3.error());
      if (m3->size() < 48) return Fail(HandshakeError("third message too short"));
      std::vector<uint8_t> s_plain;
      if (auto st = DecryptAndHash({m3->data(), 48}, &s_plain); !st) return st;
      memcpy(rs, s_plain.data(), 32);
      // The listener's end of se. It needs the static key just decrypted and yields the key for
      // the payload behind it.
      if (auto st = MixDh(e_, rs); !st) return st;
      std::vector<uint8_t> payload;
      if (auto st = DecryptAndHash({m3->data() + 48, m3->size() - 48}, &payload); !st) return st;
      if (auto st = CheckPayload(payload, rs); !st) return st;
    }
    uint8_t k1[32], k2[32];
    // The final chaining key splits into one key per direction. The first is for what the
    // initiator sends, so the two ends assign them crosswise, and both counters start at 0.
    Hkdf(ck_, {}, k1, k2);
    sc_->send_.SetKey(initiator_ ? k1 : k2);
    sc_->recv_.SetKey(initiator_ ? k2 : k1);
    OPENSSL_cleanse(k1, 32);
    OPENSSL_cleanse(k2, 32);
    return {};
  }

 private:
  // The new hash covers the old one followed by the data, so even empty data changes it. The old
  // value is copied first because the result is written over it.
  void MixHash(std::span<const uint8_t> data) {
    std::vector<uint8_t> buf(h_, h_ + 32);
    buf.insert(buf.end(), data.begin(), data.end());
    SHA256(buf.data(), buf.size(), h_);
  }
  Status MixDh(const X25519Key& local, const uint8_t remote[32]) {
    uint8_t shared[32], k[32];
    if (auto st = local.Dh(remote, shared); !st) return st;
    // The chaining key is both input and first output here. The second output becomes the cipher
    // key, whose nonce starts again at 0.
    Hkdf(ck_, {shared, 32}, ck_, k);
    cs_.SetKey(k);
    OPENSSL_cleanse(shared, 32);
    OPENSSL_cleanse(k, 32);
    return {};
  }
  Status EncryptAndHash(std::span<const uint8_t> p, std::vector<uint8_t>* out) {
    size_t at = out->size();
    if (auto st = cs_.Encrypt({h_, 32}, p, out); !st) return st;
    // Only the bytes this call appended are mixed in, the ciphertext with its tag, since that is
    // what the peer can hash as well.
    MixHash({out->data() + at, out->size() - at});
    return {};
  }
  Status DecryptAndHash(std::span<const uint8_t> c, std::vector<uint8_t>* out) {
    if (auto st = cs_.Decrypt({h_, 32}, c, out); !st) {
      return Fail(HandshakeError("handshake message does not authenticate", st.error()));
    }
    // Follows the decryption, which needs the hash as it stood before this message.
    MixHash(c);
    return {};
  }
  Status Send(std::span<const uint8_t> msg) {
    // The length goes first, high byte first, in the same write as the message: 300 bytes are
    // announced as 1, 44.
    std::vector<uint8_t> f{static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
    f.insert(f.end(), msg.begin(), msg.end());
    return sc_->conn_->Write(f);
  }
  Expected<std::vector<uint8_t>> Receive() {
    uint8_t len[2];
    if (auto st = sc_->conn_->ReadFull(len); !st) {
      return Fail(HandshakeError("reading a handshake message", st.error()));
    }
    // Two bytes of length bound the allocation to 65535 bytes, whatever the peer sends.
    std::vector<uint8_t> m(static_cast<size_t>(len[0] << 8 | len[1]));
    if (auto st = sc_->conn_->ReadFull(m); !st) {
      return Fail(HandshakeError("reading a handshake message", st.error()));
    }
    return m;
  }
  Expected<std::vector<uint8_t>> OurPayload() {
    // The array's size includes its terminating zero, which is not part of the signed text;
    // CheckPayload builds the same text from the peer's key.
    std::vector<uint8_t> signed_text(kSigPrefix, kSigPrefix + sizeof(kSigPrefix) - 1);
    signed_text.insert(signed_text.end(), s_.pub, s_.pub + 32);
    auto sig = identity_.Sign(signed_text);
    if (!sig) return Fail(sig.error());
    std::vector<uint8_t> out;
    pw::Writer w(&out);
    w.Bytes(1, identity_.public_key().Marshal());
    w.Bytes(2, *sig);
    return out;
  }
  // The signature covers the static key used in this very handshake, which ties the identity to
  // the channel: a payload copied from another handshake does not verify against a different
  // static key.
  Status CheckPayload(std::span<const uint8_t> payload, const uint8_t rs[32]) {
    auto proof = ParseHandshakePayload(payload);
    if (!proof) return Fail(HandshakeError("bad handshake payload", proof.error()));
    auto [key, sig] = *proof;
    auto pub = crypto::PublicKey::Unmarshal(key);
    if (!pub) return Fail(HandshakeError("bad identity key", pub.error()));
    std::vector<uint8_t> signed_text(kSigPrefix, kSigPrefix + sizeof(kSigPrefix) - 1);
    signed_text.insert(signed_text.end(), rs, rs + 32);
    if (!pub->Verify(signed_text, sig)) {
      return Fail(HandshakeError("identity signature over the static key does not verify"));
    }
    PeerId id = PeerId::FromPublicKey(*pub);
    // Without an expected peer any identity whose signature verifies is accepted, and the caller
    // learns which it was from the connection.
    if (expected_ && id != *expected_) {
      return Fail(HandshakeError(
          fmt::format("peer is {}, not the expected {}", id.ToString(), expected_->ToString())));
    }
    // Set only after all checks, so a failed handshake leaves no peer recorded.
    sc_->remote_key_ = *pub;
    sc_->remote_peer_ = id;
    return {};
  }

  SecureConn* sc_;
  // Held by reference, like the expected peer below, so both must outlive the handshaker;
  // Handshake keeps it as a local for that one call.
  const crypto::PrivateKey& identity_;
  bool initiator_;
  const std::optional<PeerId>& expected_;
  X25519Key e_, s_;  // a fresh static key per handshake: it is never stored
  uint8_t ck_[32], h_[32];
  CipherState cs_;
};

Expected<std::unique_ptr<SecureConn>> SecureConn::Handshake(std::unique_ptr<net::TcpConn> conn,
                                                            const crypto::PrivateKey& identity,
                                                            bool initiator,
                                                            const std::optional<PeerId>& expected) {
  std::unique_ptr<SecureConn> sc(new SecureConn(std::move(conn)));
  NoiseHandshaker hs(sc.get(), identity, initiator, expected);
  // On failure the connection object is dropped here, and its destructor closes the socket.
  if (auto st = hs.Run(); !st) return Fail(st.error());
  return sc;
}

// Skips the handshake, so no remote key or peer id is set. Both counters start at 0, so the keys
// must not have sealed anything before.
std::unique_ptr<SecureConn> SecureConn::FromKeys(std::unique_ptr<net::TcpConn> conn,
                                                 const uint8_t send_key[32],
                                                 const uint8_t recv_key[32]) {
  std::unique_ptr<SecureConn> sc(new SecureConn(std::move(conn)));
  sc->send_.SetKey(send_key);
  sc->recv_.SetKey(recv_key);
  return sc;
}

// Buffers without a pool are the small copies made by ReadPiece, which are simply freed.
void FrameRecycler::operator()(uint8_t* p) const {
  if (pool) {
    pool->Give(p);
  } else {
    delete[] p;
  }
}

FramePool::~FramePool() {
  // Needs no lock: each buffer handed out holds a reference to the pool, so none can be on its way
  // back by now.
  for (uint8_t* p : free_) delete[] p;
}

FrameBuffer FramePool::Take() {
  uint8_t* p = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      p = free_.back();
      free_.pop_back();
    }
  }
  // Allocated outside the lock, so that other threads can go on taking and returning buffers.
  if (!p) p = new uint8_t[kFrameBufferSize];  // not zeroed: the socket fills it
  return FrameBuffer(p, FrameRecycler{shared_from_this()});
}

void FramePool::Give(uint8_t* p) {
  {
    std::lock_guard lock(mu_);
    // Beyond this many spare buffers, returned ones are freed, so a burst does not hold its memory
    // for good.
    if (free_.size() < kMaxFree) {
      free_.push_back(p);
      return;
    }
  }
  delete[] p;
}

namespace {

int64_t NanosNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::optional<std::chrono::steady_clock::time_point> TimeOf(int64_t ns) {
  // Zero stands for no time, which lets a single atomic integer carry an optional time between
  // threads.
  if (ns == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

}  // namespace

std::optional<std::chrono::steady_clock::time_point> SecureConn::frame_begun() const {
  return TimeOf(frame_begun_.load(std::memory_order_relaxed));
}

std::optional<std::chrono::steady_clock::time_point> SecureConn::write_begun() const {
  return TimeOf(write_begun_.load(std::memory_order_relaxed));
}

Status SecureConn::WriteSocket(std::span<const std::span<const uint8_t>> parts) {
  // Lets another thread see how long a socket write has been stuck. The mark is cleared after a
  // failed write too.
  write_begun_.store(NanosNow(), std::memory_order_relaxed);
  Status st = parts.size() == 1 ? conn_->Write(parts[0]) : conn_->WriteGathered(parts);
  write_begun_.store(0, std::memory_order_relaxed);
  return st;
}

// Reads one sealed frame without decrypting it. False means the peer closed between frames; an end
// inside the prefix or the body is an error.
Expected<bool> SecureConn::ReadFrame(FrameBuffer& buf, size_t* len) {
  // A frame begins with its first byte, which may have come with the one before.
  if (ahead_n_ > 0) frame_begun_.store(NanosNow(), std::memory_order_relaxed);
  while (ahead_n_ < 2) {
    auto got = conn_->Read({ahead_ + ahead_n_, 2 - ahead_n_});
    if (!got) return Fail(got.error());
    if (*got == 0) {
      if (ahead_n_ == 0) return false;
      return Fail(net::kErrUnexpectedEof);
    }
    if (ahead_n_ == 0) frame_begun_.store(NanosNow(), std::memory_order_relaxed);
    ahead_n_ += *got;
  }
  *len = static_cast<size_t>(ahead_[0] << 8 | ahead_[1]);
  ahead_n_ = 0;
  // Room for the frame and the next frame's length prefix, so that a busy socket costs one
  // read per frame.
  size_t want = *len + 2;
  // A buffer left from the last frame is used again; it is null at the first frame and after
  // ReadPiece has given it away.
  if (!buf) buf = pool_->Take();
  size_t have = 0;
  while (have < *len) {
    auto got = conn_->Read({buf.get() + have, want - have});
    if (!got) return Fail(got.error());
    if (*got == 0) return Fail(net::kErrUnexpectedEof);
    have += *got;
  }
  // With a frame of 100 bytes the reads ask for up to 102. If 101 arrive, one byte of the next
  // prefix is kept, and the next call starts by reading the other.
  ahead_n_ = have - *len;
  memcpy(ahead_, buf.get() + *len, ahead_n_);
  frame_begun_.store(0, std::memory_order_relaxed);
  return true;
}

// Replaces the current frame, so it is called only once all of its plaintext has been handed out.
Expected<bool> SecureConn::NextFrame() {
  size_t len = 0;
  if (!reading_ahead_) {
    auto more = ReadFrame(frame_, &len);
    if (!more || !*more) return more;
  } else {
    if (closed_) return Fail(net::kErrClosed);
    auto sealed = sealed_.TryRecv();
    // Tried without waiting first, so that the hook runs only when the reader is really about to
    // block.
    if (!sealed) {
      if (before_wait_) before_wait_();
      sealed = sealed_.Recv();
    }
    if (!sealed || closed_) {
      if (closed_) return Fail(net::kErrClosed);
      std::lock_guard lock(end_mu_);
      // The queue is closed and empty: a stored error is passed on, and none means the peer closed
      // cleanly.
      if (end_) return Fail(end_);
      return false;
    }
    frame_ = std::move(sealed->buf);
    len = sealed->len;
  }
  // Decryption stays on the reader's thread even when another reads ahead, so the receive counter
  // has one user.
  if (auto st = recv_.DecryptInPlace({}, {frame_.get(), len}); !st) return Fail(st.error());
  plain_pos_ = 0;
  // Cannot go below zero, as a frame shorter than its tag has failed above. A frame of 16 bytes
  // holds no plaintext, and the callers' loops go on to the next.
  plain_end_ = len - 16;
  return true;
}

void SecureConn::ReadAhead() {
  Error end;
  while (true) {
    FrameBuffer buf;
    size_t len = 0;
    auto more = ReadFrame(buf, &len);
    if (!more) end = more.error();
    if (!more || !*more) break;
    if (!sealed_.Send({std::move(buf), len})) return;  // closed: nobody reads on
  }
  {
    std::lock_guard lock(end_mu_);
    end_ = end;
  }
  // Closed after the error is stored, so a reader that finds the queue at its end also finds the
  // reason.
  sealed_.Close();
}

// From here on ReadFrame runs only on the new thread. Prefix bytes already read stay in ahead_ and
// are picked up there.
void SecureConn::StartReadAhead() {
  if (reading_ahead_) return;
  reading_ahead_ = true;
  // The hook runs on this thread, when the frames read ahead run out, and no longer on the
  // socket's reader.
  conn_->set_before_wait(nullptr);
  if (!read_ahead_.Go([this] { ReadAhead(); })) {
    // No thread to spare: the socket goes on being read by its reader, as before.
    reading_ahead_ = false;
    conn_->set_before_wait(before_wait_);
  }
}

void SecureConn::set_before_wait(std::function<void()> fn) {
  // Kept here in both modes: NextFrame calls it when reading ahead, and StartReadAhead puts it
  // back on the socket if no thread starts.
  before_wait_ = fn;
  if (!reading_ahead_) conn_->set_before_wait(std::move(fn));
}

void SecureConn::StartWriteBehind() {
  if (writing_behind_) return;
  // Under the writers' lock, so that no writer hands frames over before their thread is
  // there. With no thread to spare, every write goes on being written by its writer.
  std::lock_guard lock(write_mu_);
  // Looked at again under the lock, so that two callers who both passed the first check start only
  // one thread.
  if (writing_behind_) return;
  if (write_behind_.Go([this] { WriteBehind(); })) writing_behind_ = true;
}

void SecureConn::WriteBehind() {
  std::vector<Sealed> frames;
  std::vector<std::span<const uint8_t>> parts;
  while (auto first = unsent_.Recv()) {
    // Whatever has been sealed meanwhile goes with it, in one socket write.
    frames.clear();
    frames.push_back(std::move(*first));
    while (frames.size() < kWriteBehind) {
      auto more = unsent_.TryRecv();
      if (!more) break;
      frames.push_back(std::move(*more));
    }
    Status st;
    {
      // Copied under its lock and released before the socket write, which may block for long.
      std::lock_guard lock(written_mu_);
      if (write_end_) st = Fail(write_end_);
    }
    // After a failure the rest of the frames are only counted: the writers learn of it.
    if (st) {
      parts.clear();
      for (const auto& f : frames) parts.push_back({f.buf.get(), f.len});
      st = WriteSocket(parts);
    }
    size_t count = frames.size();
    frames.clear();  // the buffers go back to the pool before the writer reuses them
    bool wake;
    {
      std::lock_guard lock(written_mu_);
      written_ += count;
      if (!st && !write_end_) write_end_ = st.error();
      // The writer sleeps until its last frame is counted or something fails. With awaited_ at 5,
      // reaching 2 or 4 wakes nobody; 0 means that no writer is waiting.
      wake = awaited_ != 0 && (written_ == awaited_ || write_end_);
    }
    if (wake) written_cv_.notify_one();
  }
}

// Needs room for the message and 18 bytes more. A message of 300 bytes gives a length of 316, so
// the prefix is 1, 60. The callers run under the writers' lock, which keeps sealing and sending in
// one order.
Status SecureConn::SealFrame(const Message& m, uint8_t* out) {
  const size_t len = m.head.size() + m.body.size() + 16;
  out[0] = static_cast<uint8_t>(len >> 8);
  out[1] = static_cast<uint8_t>(len);
  const std::span<const uint8_t> parts[] = {m.head, m.body};
  return send_.EncryptTo({}, parts, out + 2);
}

Status SecureConn::SendBehind(std::span<const Message> messages) {
  for (const auto& m : messages) {
    FrameBuffer buf = pool_->Take();
    const size_t len = m.head.size() + m.body.size() + 16;
    Status st = SealFrame(m, buf.get());
    // The writer thread is woken for every second frame (and the last): it then sends two
    // with one system call, and the two threads do not wake each other for every frame.
    // This is the one thread that queues, so a frame that finds room now keeps it.
    bool quiet = (queued_ & 1) == 0 && &m != &messages.back() && unsent_.Size() < unsent_.Cap();
    if (st) {
      Sealed frame{std::move(buf), 2 + len};
      // With five frames and queued_ at 0, the first and third go quietly if there is room, while
      // the second, fourth and last wake the thread.
      bool sent = quiet ? unsent_.TrySendQuietly(std::move(frame)) : unsent_.Send(std::move(frame));
      if (!sent) st = Fail(net::kErrClosed);
    }
    if (!st) {
      // A frame that was sealed but not sent leaves a gap in the nonces: the channel is
      // unusable after it, and the failure stays.
      std::lock_guard lock(written_mu_);
      if (!write_end_) write_end_ = st.error();
      break;
    }
    queued_++;
  }
  std::unique_lock lock(written_mu_);
  // Set under the lock the thread counts with. If the last frame is written before this point, the
  // condition below is already true and the wait returns at once.
  awaited_ = queued_;
  written_cv_.wait(lock, [&] { return written_ == queued_ || write_end_ || closed_; });
  awaited_ = 0;
  if (write_end_) return Fail(write_end_);
  // A close during the wait fails only if some frames were still uncounted; if all were written,
  // the call succeeds.
  if (written_ != queued_) return Fail(net::kErrClosed);
  return {};
}

void SecureConn::Close() {
  // Set first, so that a reader or writer woken by the steps below reports a closed connection.
  // Closing the socket and both queues releases whoever is blocked on them.
  closed_ = true;
  conn_->Close();
  sealed_.Close();
  unsent_.Close();
  {
    std::lock_guard lock(written_mu_);  // a writer between its check and its wait sees it
  }
  written_cv_.notify_all();
}

SecureConn::~SecureConn() {
  // The close ends the loops of both threads, which must have finished before the members they use
  // are destroyed.
  Close();
  read_ahead_.Wait();
  write_behind_.Wait();
}

Expected<size_t> SecureConn::Read(std::span<uint8_t> out) {
  // A loop, because an empty frame brings no bytes and must not look like the end, which is
  // reported as 0.
  while (plain_pos_ == plain_end_) {
    auto more = NextFrame();
    if (!more) return Fail(more.error());
    if (!*more) return size_t{0};  // the clean end: the peer closed between frames
  }
  size_t n = std::min(out.size(), plain_end_ - plain_pos_);
  memcpy(out.data(), frame_.get() + plain_pos_, n);
  plain_pos_ += n;
  return n;
}

Expected<SecureConn::Piece> SecureConn::ReadPiece(size_t max) {
  while (plain_pos_ == plain_end_) {
    auto more = NextFrame();
    if (!more) return Fail(more.error());
    // Unlike Read, this reports even a clean end as an error, since a piece is expected.
    if (!*more) return Fail(net::kErrUnexpectedEof);
  }
  Piece p;
  size_t left = plain_end_ - plain_pos_;
  // Taken only when it fills at least half the buffer, so that a kept piece keeps little
  // else alive; smaller ones are copied.
  if (left <= max && 2 * left >= kFrameBufferSize) {
    // The piece points into the middle of the frame's buffer and takes over the whole of it,
    // leaving frame_ null for the next read to refill.
    p.data = frame_.get() + plain_pos_;
    p.size = left;
    p.owner = std::move(frame_);
    plain_pos_ = plain_end_ = 0;
    return p;
  }
  // What does not fit in max stays in the frame for the next call.
  p.size = std::min(left, max);
  p.owner = FrameBuffer(new uint8_t[p.size], FrameRecycler{});
  memcpy(p.owner.get(), frame_.get() + plain_pos_, p.size);
  p.data = p.owner.get();
  plain_pos_ += p.size;
  return p;
}

Status SecureConn::Write(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  std::vector<Message> messages;
  messages.reserve(data.size() / kMaxNoisePlaintext + 1);
  for (size_t pos = 0; pos < data.size(); pos += kMaxNoisePlaintext) {
    // Each message is a view into the caller's data, which has to stay valid until this call
    // returns.
    messages.push_back({data.subspan(pos, std::min(kMaxNoisePlaintext, data.size() - pos)), {}});
  }
  return WriteMessages(messages);
}

// Sizes are all checked before anything is sealed, so an oversized message fails with nothing sent
// and no nonce used.
Status SecureConn::WriteMessages(std::span<const Message> messages) {
  size_t total = 0;
  for (const auto& m : messages) {
    if (m.head.size() + m.body.size() > kMaxNoisePlaintext) {
      return Fail(Error("noise: message over the frame limit"));
    }
    // Two bytes of prefix and 16 of tag per message: two messages of 100 bytes take 236. An empty
    // message still makes a frame of 18, so the total is zero only for an empty list.
    total += 2 + m.head.size() + m.body.size() + 16;
  }
  if (total == 0) return {};
  std::lock_guard lock(write_mu_);
  // A single message is written directly even when the thread runs. That keeps the order, because
  // SendBehind holds the lock until its frames are written or the channel has failed.
  if (messages.size() > 1 && writing_behind_) return SendBehind(messages);
  {
    std::lock_guard written(written_mu_);
    if (write_end_) return Fail(write_end_);
  }
  // Only ever grows, so steady traffic stops allocating; the write below sends just the first
  // total bytes.
  if (write_buf_.size() < total) write_buf_.resize(total);
  uint8_t* p = write_buf_.data();
  for (const auto& m : messages) {
    if (auto st = SealFrame(m, p); !st) return st;
    p += 2 + m.head.size() + m.body.size() + 16;
  }
  const std::span<const uint8_t> whole[] = {{write_buf_.data(), total}};
  return WriteSocket(whole);
}

}  // namespace corvex::libp2p::host
