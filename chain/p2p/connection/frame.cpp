/*
 * Seals packets into encrypted, authenticated frames and opens the frames that arrive. Writing
 * runs from packet to RLP to SealFrame to the connection; reading runs back through ReadFrame and
 * the RLP decoder. Both ends must handle the same frames in the same order, because the cipher
 * streams and MAC states carry over from one frame to the next.
 */
#include "chain/p2p/connection/frame.h"

#include <openssl/crypto.h>

#include <cstring>

namespace corvex::p2p::connection {

const Error kErrBadHeaderMAC("bad header MAC");
const Error kErrBadFrameMAC("bad frame MAC");
const Error kErrSizeOverflow("message size overflows uint24");
const Error kErrFrameTooLarge("frame larger than the largest packet");

namespace {

constexpr size_t kHeaderLen = 32;
constexpr size_t kMacLen = 16;

// Rounds up to a multiple of 16: 17 gives 32, 16 stays 16, and 0 stays 0, so an empty frame has no
// body.
size_t Padded(size_t n) { return (n + 15) / 16 * 16; }

}  // namespace

Expected<std::unique_ptr<RlpxFrameRW>> RlpxFrameRW::New(net::ByteStream* conn, secrets s) {
  std::array<uint8_t, 16> iv{};
  auto enc = crypto::AesCtrStream::New(s.AES, iv);
  if (!enc) return Fail(enc.error());
  auto dec = crypto::AesCtrStream::New(s.AES, iv);
  if (!dec) return Fail(dec.error());
  auto mac = crypto::AesBlock::New(s.MAC);
  if (!mac) return Fail(mac.error());
  return std::unique_ptr<RlpxFrameRW>(
      new RlpxFrameRW(conn, std::move(s), std::move(*enc), std::move(*dec), std::move(*mac)));
}

RlpxFrameRW::RlpxFrameRW(net::ByteStream* conn, secrets s, crypto::AesCtrStream enc,
                         crypto::AesCtrStream dec, crypto::AesBlock mac_cipher)
    : conn_(conn),
      enc_(std::move(enc)),
      dec_(std::move(dec)),
      macCipher_(std::move(mac_cipher)),
      egressMAC_(std::move(s.EgressMAC)),
      ingressMAC_(std::move(s.IngressMAC)) {}

// SumInto leaves the state running, so one digest is taken before the block is absorbed and
// another after it. The state moves on with each call, even when the MAC then fails to match.
void RlpxFrameRW::UpdateMAC(crypto::KeccakState& mac, const uint8_t* seed, uint8_t* out) {
  uint8_t digest[32];
  mac.SumInto(digest);
  uint8_t aesbuf[16];
  macCipher_.Encrypt(digest, aesbuf);
  for (size_t i = 0; i < 16; i++) aesbuf[i] ^= seed[i];
  mac.Write(aesbuf);
  mac.SumInto(digest);
  std::memcpy(out, digest, 16);
}

Status RlpxFrameRW::WritePacket(const Packet& p) {
  wbuf_.clear();
  if (auto st = SealPacket(p, wbuf_); !st) return st;
  return conn_->Write(wbuf_);
}

Status RlpxFrameRW::WriteFrame(std::span<const uint8_t> content) {
  wbuf_.clear();
  if (auto st = SealFrame(content, wbuf_); !st) return st;
  return conn_->Write(wbuf_);
}

Status RlpxFrameRW::SealPacket(const Packet& p, std::vector<uint8_t>& out) {
  encoded_.clear();
  rlp::VectorWriter w(&encoded_);
  // A packet that fails to encode returns here, before the key stream or the MAC state has moved.
  if (auto st = rlp::Encode(w, p); !st) return st;
  return SealFrame(encoded_, out);
}

Status RlpxFrameRW::SealFrame(std::span<const uint8_t> content, std::vector<uint8_t>& out) {
  if (content.size() > maxUint24) return Fail(kErrSizeOverflow);
  const size_t fsize = content.size();
  const size_t rsize = Padded(fsize);
  // Header, header MAC, body, frame MAC, in one piece.
  const size_t at = out.size();
  // For 17 content bytes this adds 32 + 32 + 16 = 80 bytes after whatever out already holds.
  out.resize(at + kHeaderLen + rsize + kMacLen, 0);
  uint8_t* head = out.data() + at;
  head[0] = static_cast<uint8_t>(fsize >> 16);
  head[1] = static_cast<uint8_t>(fsize >> 8);
  head[2] = static_cast<uint8_t>(fsize);
  std::memcpy(head + 3, zeroHeader.data(), zeroHeader.size());
  enc_.XorInPlace(std::span(head, 16));
  // The MAC is taken over the encrypted header, so this must follow the XOR above.
  UpdateMAC(egressMAC_, head, head + 16);

  uint8_t* body = head + kHeaderLen;
  // The padding stays zero. An empty content may have no data pointer at all.
  if (fsize != 0) std::memcpy(body, content.data(), fsize);
  enc_.XorInPlace(std::span(body, rsize));
  egressMAC_.Write(std::span<const uint8_t>(body, rsize));

  // The seed of the frame MAC is the digest of the state itself, once it has absorbed the
  // encrypted body.
  uint8_t seed[32];
  egressMAC_.SumInto(seed);
  UpdateMAC(egressMAC_, seed, body + rsize);
  return {};
}

Expected<std::span<const uint8_t>> RlpxFrameRW::ReadFrame() {
  uint8_t head[kHeaderLen];
  if (auto st = conn_->ReadFull(head); !st) return Fail(st.error());
  uint8_t want[16];
  UpdateMAC(ingressMAC_, head, want);
  // Checked before decryption, so that the size is not used until the header is authenticated. The
  // comparison takes constant time.
  if (CRYPTO_memcmp(want, head + 16, 16) != 0) return Fail(kErrBadHeaderMAC);
  dec_.XorInPlace(std::span(head, 16));
  const size_t fsize = (size_t{head[0]} << 16) | (size_t{head[1]} << 8) | head[2];
  if (fsize > readLimit_) return Fail(kErrFrameTooLarge);
  const size_t rsize = Padded(fsize);

  rbuf_.resize(rsize + kMacLen);
  if (auto st = conn_->ReadFull(rbuf_); !st) return Fail(st.error());
  ingressMAC_.Write(std::span<const uint8_t>(rbuf_.data(), rsize));
  uint8_t seed[32];
  ingressMAC_.SumInto(seed);
  UpdateMAC(ingressMAC_, seed, want);
  if (CRYPTO_memcmp(want, rbuf_.data() + rsize, 16) != 0) return Fail(kErrBadFrameMAC);
  dec_.XorInPlace(std::span(rbuf_.data(), rsize));
  // A view into rbuf_ without the padding; the next ReadFrame overwrites it.
  return std::span<const uint8_t>(rbuf_.data(), fsize);
}

Expected<Packet> RlpxFrameRW::ReadPacket() {
  auto body = ReadFrame();
  if (!body) return Fail(body.error());
  rlp::BytesReader br(*body);
  Packet p;
  if (auto st = rlp::Decode(br, &p); !st) return Fail(st.error());
  return p;
}

}  // namespace corvex::p2p::connection
