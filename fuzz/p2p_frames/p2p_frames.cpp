// A connection's input after a completed handshake. The input is a script of records
//   op u8 | length u16 BE | bytes
// where op 0 has the peer's frame layer seal the bytes as one frame and any other op puts
// the raw bytes on the wire (a forged or broken frame). Our frame layer reads until it
// fails: it must hand back exactly the sealed frames sent before the first raw record, in
// order, and every frame it hands back goes on as a packet into the channels'
// reassembly, which must never gather past its cap. A last pass decodes the whole input
// as unframed packets, the way a connection without a frame layer reads.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "chain/p2p/connection/channel.h"
#include "chain/p2p/connection/frame.h"
#include "chain/p2p/connection/handshake.h"
#include "chain/p2p/connection/packet.h"
#include "platform/net/mem_stream.h"

using namespace corvex;
using namespace corvex::p2p::connection;

namespace {

ecies::PrivateKey Key(uint8_t fill) {
  std::vector<uint8_t> b(32, fill);
  return *ecies::ImportECDSA(b);
}

// The two ends' secrets of one handshake with fixed keys and nonces.
struct Pair {
  secrets writer, reader;
  Pair() {
    auto a = Key(1), b = Key(2), ea = Key(3), eb = Key(4);
    encHandshake ha, hb;
    ha.initiator = true;
    ha.remote = b.pub;
    ha.randomPrivKey = ea;
    ha.remoteRandomPub = eb.pub;
    hb.remote = a.pub;
    hb.randomPrivKey = eb;
    hb.remoteRandomPub = ea.pub;
    ha.initNonce.fill(5), hb.initNonce.fill(5);
    ha.respNonce.fill(6), hb.respNonce.fill(6);
    const uint8_t auth[] = {1, 2, 3}, ack[] = {4, 5};
    writer = *ha.Secrets(auth, ack);
    reader = *hb.Secrets(auth, ack);
  }
};

const Pair& Secrets() {
  static const Pair* p = new Pair;
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  net::MemStream sink({});
  auto w = *RlpxFrameRW::New(&sink, Secrets().writer);
  std::vector<std::vector<uint8_t>> sealed;
  bool raw_seen = false;
  while (in.size() >= 3) {
    uint8_t op = in[0];
    size_t len = std::min<size_t>((size_t{in[1]} << 8) | in[2], in.size() - 3);
    auto body = in.subspan(3, len);
    in = in.subspan(3 + len);
    if (op == 0) {
      if (!w->WriteFrame(body)) std::abort();
      if (!raw_seen) sealed.emplace_back(body.begin(), body.end());
    } else {
      if (!sink.Write(body)) std::abort();
      raw_seen = true;
    }
  }

  const std::vector<uint8_t> wire = sink.Output();
  net::MemStream src(wire, 61);  // uneven reads
  auto r = *RlpxFrameRW::New(&src, Secrets().reader);
  auto group = ChannelGroup::New(common::kConnectionChannelIDs);
  size_t got = 0;
  for (;;) {
    auto frame = r->ReadFrame();
    if (!frame) break;
    if (got < sealed.size() &&
        !std::equal(frame->begin(), frame->end(), sealed[got].begin(), sealed[got].end())) {
      std::abort();
    }
    got++;
    rlp::BytesReader br(*frame);
    Packet p;
    if (!rlp::Decode(br, &p)) continue;
    if (Channel* ch = group->getChannel(p.ChannelID)) {
      ch->recvBuf.ReceivePacket(p);
      if (ch->recvBuf.Gathered() > MaxMessageSize(p.ChannelID)) std::abort();
    }
  }
  if (got < sealed.size()) std::abort();

  // The same bytes as an unframed stream of packets.
  rlp::BytesReader br(std::span<const uint8_t>(data, size));
  rlp::Stream s(&br, 1048576);
  for (int i = 0; i < 1000; i++) {
    Packet p;
    if (!s.Decode(&p)) break;
  }
  return 0;
}
