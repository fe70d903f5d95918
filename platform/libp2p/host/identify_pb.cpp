/*
 * Converts between an IdentifyMessage and its protobuf bytes. Writing names each field by number,
 * while reading gets each decoded field in a callback that picks the member by table position.
 * Length prefixes are left to the stream code on both sides.
 */
#include "platform/libp2p/host/identify_pb.h"

#include "platform/protowire/table.h"
#include "platform/protowire/writer.h"

namespace corvex::libp2p::host {

namespace pw = corvex::protowire;

namespace {
// MergeFrom switches on the position in this table, not on the field number: SignedPeerRecord is
// field 8 but case 6. Inserting or reordering a row means renumbering the cases.
constexpr pw::FieldSpec kFields[] = {
    {1, pw::WireType::kBytes, "PublicKey"},       {2, pw::WireType::kBytes, "ListenAddrs"},
    {3, pw::WireType::kBytes, "Protocols"},       {4, pw::WireType::kBytes, "ObservedAddr"},
    {5, pw::WireType::kBytes, "ProtocolVersion"}, {6, pw::WireType::kBytes, "AgentVersion"},
    {8, pw::WireType::kBytes, "SignedPeerRecord"},
};
constexpr pw::MessageSpec kSpec{"Identify", kFields};
}  // namespace

std::vector<uint8_t> IdentifyMessage::Marshal() const {
  std::vector<uint8_t> out;
  pw::Writer w(&out);
  if (public_key) w.Bytes(1, *public_key);
  for (const auto& a : listen_addrs) w.Bytes(2, a);
  for (const auto& p : protocols) w.String(3, p);
  if (observed_addr) w.Bytes(4, *observed_addr);
  if (protocol_version) w.String(5, *protocol_version);
  if (agent_version) w.String(6, *agent_version);
  if (signed_peer_record) w.Bytes(8, *signed_peer_record);
  return out;
}

Status IdentifyMessage::MergeFrom(std::span<const uint8_t> bytes) {
  return pw::DecodeMessage(bytes, kSpec, [&](int i, const pw::Field& f) -> Status {
    std::vector<uint8_t> b(f.bytes.begin(), f.bytes.end());
    std::string s(f.bytes.begin(), f.bytes.end());
    // Repeated fields append and optional ones overwrite: merging a record with protocol x and
    // then one with y keeps both, but of two agent versions the second stays.
    switch (i) {
      case 0:
        public_key = std::move(b);
        break;
      case 1:
        listen_addrs.push_back(std::move(b));
        break;
      case 2:
        protocols.push_back(std::move(s));
        break;
      case 3:
        observed_addr = std::move(b);
        break;
      case 4:
        protocol_version = std::move(s);
        break;
      case 5:
        agent_version = std::move(s);
        break;
      case 6:
        signed_peer_record = std::move(b);
        break;
    }
    return {};
  });
}

}  // namespace corvex::libp2p::host
