// Peer-address replies of channel 8 at the size a peer may send them: up to the channel's
// message cap (1 MiB), far beyond what mutation alone reaches. The input is a repeat count
// (two bytes, big-endian) and a run of RLP address entries; the reply is
// [2, "", entries repeated that many times], cut to the whole repeats that fit under the
// cap. It is decoded as the handler decodes a received message, and every address read as
// the handler reads a reply's. Nothing may crash; when the entries alone make a reply that
// decodes, the whole reply decodes with every repeat of them, and encodes again to the
// same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "chain/common/channel_id.h"
#include "chain/p2p/connection/channel.h"
#include "chain/p2p/messenger/peer_discovery_message.h"

namespace {

using namespace corvex;

// An RLP list header for a payload of n bytes, then the payload's place.
void ListHeader(std::vector<uint8_t>& out, size_t n) {
  if (n < 56) {
    out.push_back(static_cast<uint8_t>(0xc0 + n));
    return;
  }
  uint8_t len[8];
  int k = 0;
  for (size_t v = n; v > 0; v >>= 8) len[k++] = static_cast<uint8_t>(v);
  out.push_back(static_cast<uint8_t>(0xf7 + k));
  while (k > 0) out.push_back(len[--k]);
}

std::vector<uint8_t> Reply(std::span<const uint8_t> entries, size_t repeats) {
  std::vector<uint8_t> list;
  ListHeader(list, entries.size() * repeats);
  list.reserve(list.size() + entries.size() * repeats);
  for (size_t i = 0; i < repeats; i++) list.insert(list.end(), entries.begin(), entries.end());
  std::vector<uint8_t> out;
  ListHeader(out, 2 + list.size());
  out.push_back(p2p::messenger::peerAddressesReplyType);
  out.push_back(0x80);  // SourcePeerID: always empty
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t cap = p2p::connection::MaxMessageSize(common::ChannelIDPeerDiscovery);
  std::span<const uint8_t> entries(data + 2, size - 2);
  size_t repeats = (size_t{data[0]} << 8) | data[1];
  // The headers take at most 2 * 9 bytes.
  repeats = std::min(repeats, (cap - 18) / entries.size());
  if (repeats == 0) return 0;

  auto one = p2p::messenger::DecodePeerDiscoveryMessage(Reply(entries, 1));
  const std::vector<uint8_t> full = Reply(entries, repeats);
  if (full.size() > cap) abort();
  auto m = p2p::messenger::DecodePeerDiscoveryMessage(full);
  if (one && (!m || m->Addresses.size() != one->Addresses.size() * repeats)) abort();
  if (!m) return 0;
  for (const auto& a : m->Addresses) {
    if (!a.Addr) abort();
    (void)a.Addr->Valid(), (void)a.Addr->String();
  }
  auto again = p2p::messenger::EncodePeerDiscoveryMessage(*m);
  if (!again || *again != full) abort();
  return 0;
}
