// The Noise channel on outside input. The first byte picks what the rest is:
//   0: the peer's bytes during a handshake in which we answer (its first and third messages);
//   1: the peer's bytes during a handshake that we start (its second message);
//   2: a handshake payload (the identity key and its signature);
//   3: a script of transport frames after a real handshake: records of
//      op u8 | length u16 BE | bytes, where op 0 sends the bytes as a sealed frame and any other
//      op puts the raw bytes on the socket (a forged or broken frame).
// Handshakes must fail cleanly on whatever arrives. Over the transport, our reader must hand
// out exactly the sealed frames' bytes sent before the first raw record, in order, whatever
// the read sizes, and stop with an error or the end after that.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "fuzz/libp2p_common/secure_pair.h"
#include "platform/libp2p/host/noise.h"
#include "platform/net/tcp.h"

using namespace corvex::libp2p;
using namespace corvex::libp2p::host;
using corvex::net::TcpConn;

namespace {

void Handshake(std::span<const uint8_t> in, bool initiator) {
  static const auto key = *crypto::PrivateKey::Generate(crypto::KeyType::kEd25519);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
  TcpConn peer(fds[1]);
  corvex::Expected<std::unique_ptr<SecureConn>> ours;
  std::thread t([&] {
    ours = SecureConn::Handshake(std::make_unique<TcpConn>(fds[0]), key, initiator, std::nullopt);
  });
  (void)peer.Write(in);
  (void)peer.CloseWrite();
  // Take what we send, so our writes never wait, until our side gives up.
  std::vector<uint8_t> buf(4096);
  while (true) {
    auto n = peer.Read(buf);
    if (!n || *n == 0) break;
  }
  t.join();
  // Random bytes cannot authenticate as the peer's messages.
  if (ours && in.size() < 64) abort();
}

void Transport(std::span<const uint8_t> in, uint8_t read_size) {
  auto pair = corvex::fuzz::MakeSecurePair();
  std::vector<uint8_t> sent, got;
  bool broken = false;
  std::thread reader([&] {
    std::vector<uint8_t> buf(1 + read_size * 257u);
    while (true) {
      auto n = pair.ours->Read(buf);
      if (!n || *n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
  });
  size_t pos = 0;
  while (pos + 3 <= in.size()) {
    uint8_t op = in[pos];
    size_t len = std::min<size_t>(in[pos + 1] << 8 | in[pos + 2], in.size() - pos - 3);
    auto body = in.subspan(pos + 3, len);
    pos += 3 + len;
    if (op == 0) {
      if (!pair.theirs->Write(body)) break;
      if (!broken) sent.insert(sent.end(), body.begin(), body.end());
    } else {
      if (!pair.theirs->tcp().Write(body)) break;
      broken = broken || !body.empty();
    }
  }
  // The end of the peer's output: our reader sees the end after the last frame.
  (void)pair.theirs->tcp().CloseWrite();
  reader.join();
  // Everything sealed before the first raw bytes arrives whole; after them, nothing that
  // was not sealed by the peer can appear, so what comes out starts with what went in.
  if (got.size() < sent.size() || !std::equal(sent.begin(), sent.end(), got.begin())) abort();
  if (!broken && got != sent) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1 << 15) return 0;
  std::span<const uint8_t> in(data + 2, size - 2);
  switch (data[0] % 4) {
    case 0:
      Handshake(in, false);
      break;
    case 1:
      Handshake(in, true);
      break;
    case 2:
      if (auto proof = ParseHandshakePayload(in)) {
        if (auto key = crypto::PublicKey::Unmarshal(proof->identity_key)) {
          (void)key->Verify(in, proof->identity_sig);
        }
      }
      break;
    default:
      Transport(in, data[1]);
  }
  return 0;
}
