// The identify message reader on outside input: the first byte splits the rest into two
// records, merged in order as a peer's identify stream delivers them. What is accepted must
// marshal to bytes that read back to the same message.
#include <cstdint>
#include <cstdlib>

#include "platform/libp2p/host/identify_pb.h"

using corvex::libp2p::host::IdentifyMessage;

namespace {

bool Same(const IdentifyMessage& a, const IdentifyMessage& b) {
  return a.public_key == b.public_key && a.listen_addrs == b.listen_addrs &&
         a.protocols == b.protocols && a.observed_addr == b.observed_addr &&
         a.protocol_version == b.protocol_version && a.agent_version == b.agent_version &&
         a.signed_peer_record == b.signed_peer_record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 16384) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  size_t cut = std::min<size_t>(data[0], in.size());
  IdentifyMessage m;
  if (!m.MergeFrom(in.first(cut))) return 0;
  if (!m.MergeFrom(in.subspan(cut))) return 0;
  auto bytes = m.Marshal();
  IdentifyMessage again;
  if (!again.MergeFrom(bytes) || !Same(m, again) || again.Marshal() != bytes) abort();
  return 0;
}
