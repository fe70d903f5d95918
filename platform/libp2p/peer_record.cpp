/*
 * Converts a peer record to and from its protobuf form and carries it in a signed envelope. Seal
 * checks that the key belongs to the record's peer, marshals the record and signs it; Open goes
 * the other way, verifying the envelope before it reads the payload. Unmarshal alone proves
 * nothing about who wrote a record: only Open ties the peer ID to the signing key.
 */
#include "platform/libp2p/peer_record.h"

#include "platform/libp2p/envelope.h"
#include "platform/protowire/table.h"
#include "platform/protowire/writer.h"

namespace corvex::libp2p {

namespace pw = corvex::protowire;

const Error kErrPeerRecord("peer record: invalid record");

namespace {

// The order counts: Unmarshal's switch goes by position in this array, not by field number, so
// field 1 arrives as index 0. A field put in the middle would shift the cases.
constexpr pw::FieldSpec kRecordFields[] = {
    {1, pw::WireType::kBytes, "PeerId"},
    {2, pw::WireType::kVarint, "Seq"},
    {3, pw::WireType::kBytes, "Addresses"},
};
constexpr pw::MessageSpec kRecordSpec{"PeerRecord", kRecordFields};
constexpr pw::FieldSpec kAddressFields[] = {
    {1, pw::WireType::kBytes, "Multiaddr"},
};
constexpr pw::MessageSpec kAddressSpec{"AddressInfo", kAddressFields};

Error PeerRecordBad(const char* what, Error cause = {}) {
  return Error::OfKind(kErrPeerRecord, std::string("peer record: ") + what, std::move(cause));
}

}  // namespace

std::vector<uint8_t> PeerRecord::Marshal() const {
  std::vector<uint8_t> out;
  pw::Writer w(&out);
  // Unset values are left out, as proto3 does. A seq of 0 reads back as 0, but a record without a
  // peer ID is refused by Unmarshal.
  if (!peer_id.empty()) w.Bytes(1, peer_id.bytes());
  if (seq != 0) w.Varint(2, seq);
  for (const auto& a : addresses) {
    // Each address gets its own AddressInfo wrapper: one of 8 bytes goes out as 1a 0a 0a 08 and
    // then the address.
    w.Message(3, [&](pw::Writer& inner) { inner.Bytes(1, a.bytes()); });
  }
  return out;
}

Expected<PeerRecord> PeerRecord::Unmarshal(std::span<const uint8_t> bytes) {
  PeerRecord r;
  // Only a view until PeerId::FromBytes copies it below. It stays empty when the field is absent,
  // and that fails as a bad peer ID.
  std::span<const uint8_t> id;
  auto st = pw::DecodeMessage(bytes, kRecordSpec, [&](int index, const pw::Field& f) -> Status {
    switch (index) {
      case 0:
        id = f.bytes;
        break;
      case 1:
        r.seq = f.value;
        break;
      case 2: {
        std::span<const uint8_t> addr;
        auto inner = pw::DecodeMessage(f.bytes, kAddressSpec, [&](int i, const pw::Field& g) {
          if (i == 0) addr = g.bytes;
          return Status{};
        });
        // A wrapper that is not valid protobuf fails the whole record; only an address that
        // Multiaddr cannot read is dropped.
        if (!inner) return inner;
        if (auto a = Multiaddr::FromBytes(addr); a) r.addresses.push_back(std::move(*a));
        break;
      }
    }
    return {};
  });
  if (!st) return Fail(PeerRecordBad("does not decode", st.error()));
  auto pid = PeerId::FromBytes(id);
  if (!pid) return Fail(PeerRecordBad("bad peer ID", pid.error()));
  r.peer_id = std::move(*pid);
  return r;
}

Expected<std::vector<uint8_t>> PeerRecord::Seal(const crypto::PrivateKey& key) const {
  // Matches is false for an empty ID, so a record whose peer was not set cannot be sealed either.
  if (!peer_id.Matches(key.public_key())) return Fail(PeerRecordBad("key is not the record's peer's"));
  auto env = Envelope::Seal(key, kPeerRecordDomain, kPeerRecordPayloadType, Marshal());
  if (!env) return Fail(env.error());
  return env->Marshal();
}

Expected<PeerRecord> PeerRecord::Open(std::span<const uint8_t> envelope) {
  auto env = Envelope::Open(envelope, kPeerRecordDomain);
  if (!env) return Fail(env.error());
  // With both ends given, std::equal compares lengths too, so a longer type that merely begins
  // with 03 01 does not pass.
  if (!std::equal(env->payload_type.begin(), env->payload_type.end(),
                  std::begin(kPeerRecordPayloadType), std::end(kPeerRecordPayloadType))) {
    return Fail(PeerRecordBad("payload is not a peer record"));
  }
  auto r = Unmarshal(env->payload);
  if (!r) return r;
  // The signature shows only that this key signed the payload, and the payload may name any peer.
  // The comparison has to wait until here because the peer ID is inside the decoded record.
  if (!r->peer_id.Matches(env->public_key)) return Fail(PeerRecordBad("signed by another peer"));
  return r;
}

}  // namespace corvex::libp2p
