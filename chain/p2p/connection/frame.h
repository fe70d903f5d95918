// RlpxFrameRW: the encrypted, authenticated frames that carry a connection's packets
// once the handshake (handshake.h) has agreed the secrets.
//
// One frame per packet:
//   offset 0   16 bytes  header, encrypted: frame size (3 bytes, big-endian),
//                        C2 80 80, 10 zero bytes
//   offset 16  16 bytes  header MAC
//   offset 32  size rounded up to 16: the packet's RLP, then zero bytes, encrypted
//   then       16 bytes  frame MAC
// Encryption is AES-256-CTR under the AES secret, one key stream per direction starting
// from a zero IV and running on over every header and body. The MACs come from the
// running Keccak-256 states of the handshake, which absorb every encrypted header and
// body byte; each MAC step encrypts the first 16 digest bytes with AES-256 under the MAC
// secret, XORs in a 16-byte seed, absorbs the result and outputs the first 16 bytes of
// the new digest. A frame's size is at most 16777215 bytes.
//
// Thread safety: WritePacket belongs to one writing thread and ReadPacket to one reading
// thread (every frame advances its direction's state, so frames go one at a time per
// direction); the two directions share nothing. *conn must outlive the frame layer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "chain/crypto/cipher/aes_stream.h"
#include "chain/crypto/sha3/sha3.h"
#include "chain/p2p/connection/handshake.h"
#include "chain/p2p/connection/packet.h"
#include "platform/error/error.h"
#include "platform/net/byte_stream.h"

namespace corvex::p2p::connection {

extern const Error kErrBadHeaderMAC;  // "bad header MAC"
extern const Error kErrBadFrameMAC;   // "bad frame MAC"
extern const Error kErrSizeOverflow;  // "message size overflows uint24"
extern const Error kErrFrameTooLarge;  // "frame larger than the largest packet"

// The header's fixed bytes after the size.
inline constexpr std::array<uint8_t, 3> zeroHeader = {0xC2, 0x80, 0x80};

class RlpxFrameRW {
 public:
  static Expected<std::unique_ptr<RlpxFrameRW>> New(net::ByteStream* conn, secrets s);
  RlpxFrameRW(const RlpxFrameRW&) = delete;
  RlpxFrameRW& operator=(const RlpxFrameRW&) = delete;

  // One frame holding the packet's RLP.
  Status WritePacket(const Packet& p);
  // The packet of the next frame; bytes after its encoding inside the frame are ignored.
  Expected<Packet> ReadPacket();

  // One frame holding exactly these bytes (WritePacket's body), and the body of the next
  // frame, MACs checked. For the packet functions and for tests.
  Status WriteFrame(std::span<const uint8_t> content);
  // The frame of a packet (of some bytes) appended to out instead of written: a sender
  // that gathers several frames writes them together. The frame counts as sent: the next
  // one follows it in the key stream and the MAC state.
  Status SealPacket(const Packet& p, std::vector<uint8_t>& out);
  Status SealFrame(std::span<const uint8_t> content, std::vector<uint8_t>& out);
  Expected<std::span<const uint8_t>> ReadFrame();
  // The largest frame content a read takes (maxUint24 until set): a frame whose header
  // announces more fails with kErrFrameTooLarge before any of its body is read or room
  // made for it.
  void SetReadLimit(size_t limit) { readLimit_ = limit; }

  bool snappy = false;  // frames are never compressed

 private:
  RlpxFrameRW(net::ByteStream* conn, secrets s, crypto::AesCtrStream enc, crypto::AesCtrStream dec,
              crypto::AesBlock mac_cipher);
  // The MAC step over `seed` (16 bytes); the 16 output bytes go to out.
  void UpdateMAC(crypto::KeccakState& mac, const uint8_t* seed, uint8_t* out);

  net::ByteStream* conn_;
  crypto::AesCtrStream enc_, dec_;
  crypto::AesBlock macCipher_;
  crypto::KeccakState egressMAC_, ingressMAC_;
  std::vector<uint8_t> wbuf_, rbuf_, encoded_;
  size_t readLimit_ = maxUint24;
};

}  // namespace corvex::p2p::connection
