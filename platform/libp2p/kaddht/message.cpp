/*
 * Turns DHT messages into protobuf bytes and back. Parsing walks the outer message through a table
 * of known fields and hands records and peers to nested decoders, which copy what they keep, so
 * the result does not depend on the input buffer. One budget runs through all peer entries of a
 * message and limits their number and that of their addresses. Failures come out as
 * kErrBadMessage, whichever level they arose on.
 */
#include "platform/libp2p/kaddht/message.h"

#include <fmt/format.h>

#include "platform/protowire/table.h"
#include "platform/protowire/writer.h"

namespace corvex::libp2p::kaddht {

namespace pw = corvex::protowire;

const Error kErrBadMessage("dht: bad message");

namespace {

// The decoder's callback gets a position in this table, not a field number: field 8 arrives as 3.
// Adding or moving a row means renumbering the cases in Parse; the two tables below are tied to
// their decoders in the same way.
constexpr pw::FieldSpec kMessageFields[] = {
    {1, pw::WireType::kVarint, "Type"},         {2, pw::WireType::kBytes, "Key"},
    {3, pw::WireType::kBytes, "Record"},        {8, pw::WireType::kBytes, "CloserPeers"},
    {9, pw::WireType::kBytes, "ProviderPeers"}, {10, pw::WireType::kVarint, "ClusterLevelRaw"},
};
constexpr pw::MessageSpec kMessageSpec{"Message", kMessageFields};

constexpr pw::FieldSpec kRecordFields[] = {
    {1, pw::WireType::kBytes, "Key"},
    {2, pw::WireType::kBytes, "Value"},
    {5, pw::WireType::kBytes, "TimeReceived"},
};
constexpr pw::MessageSpec kRecordSpec{"Record", kRecordFields};

constexpr pw::FieldSpec kPeerFields[] = {
    {1, pw::WireType::kBytes, "Id"},
    {2, pw::WireType::kBytes, "Addrs"},
    {3, pw::WireType::kVarint, "Connection"},
};
constexpr pw::MessageSpec kPeerSpec{"Message_Peer", kPeerFields};

Error Bad(std::string what) { return Error::OfKind(kErrBadMessage, "dht: " + what); }
Error Bad(std::string what, const Error& cause) {
  return Error::OfKind(kErrBadMessage, "dht: " + what + ": " + cause.message(), cause);
}

std::vector<uint8_t> Copy(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// Counts shared by the nested decoders of one message.
struct Budget {
  // Closer and provider peers draw on the same counts, so splitting entries between the two lists
  // or over many peers gains no room.
  size_t peers = 0, addrs = 0;
};

Expected<PeerEntry> ParsePeer(std::span<const uint8_t> bytes, Budget& budget) {
  // Counted before anything is copied: entry number kMaxPeersPerMessage still passes and the next
  // one ends the parse.
  if (++budget.peers > kMaxPeersPerMessage) {
    return Fail(Bad(fmt::format("more than {} peers in one message", kMaxPeersPerMessage)));
  }
  PeerEntry p;
  auto st = pw::DecodeMessage(bytes, kPeerSpec, [&](int i, const pw::Field& f) -> Status {
    switch (i) {
      case 0:
        p.id = Copy(f.bytes);
        break;
      case 1:
        if (++budget.addrs > kMaxAddrsPerMessage) {
          return Fail(
              Bad(fmt::format("more than {} addresses in one message", kMaxAddrsPerMessage)));
        }
        p.addrs.push_back(Copy(f.bytes));
        break;
      case 2:
        p.connection = static_cast<int32_t>(f.value);
        break;
    }
    return {};
  });
  // An error raised in the callback already has our kind and text and goes through as it is; one
  // from the decoder gets wrapped.
  if (!st) return Fail(st.error().Is(kErrBadMessage) ? st.error() : Bad("peer", st.error()));
  return p;
}

// Merges into r: a singular message field that comes twice is merged, as protobuf does.
Status MergeRecord(std::span<const uint8_t> bytes, Record& r) {
  auto st = pw::DecodeMessage(bytes, kRecordSpec, [&](int i, const pw::Field& f) -> Status {
    switch (i) {
      case 0:
        r.key = Copy(f.bytes);
        break;
      case 1:
        r.value = Copy(f.bytes);
        break;
      case 2:
        r.time_received = std::string(pw::AsString(f.bytes));
        break;
    }
    return {};
  });
  if (!st) return Fail(Bad("record", st.error()));
  return {};
}

void WritePeer(pw::Writer& w, uint32_t number, const PeerEntry& p) {
  w.Message(number, [&](pw::Writer& inner) {
    // Empty and zero fields are left out, as proto3 does with defaults. Addresses are a repeated
    // field, so even an empty one is written.
    if (!p.id.empty()) inner.Bytes(1, p.id);
    for (const auto& a : p.addrs) inner.Bytes(2, a);
    if (p.connection != 0) inner.Int64(3, p.connection);
  });
}

}  // namespace

std::string_view MessageTypeName(MessageType t) {
  switch (t) {
    case MessageType::kPutValue:
      return "PUT_VALUE";
    case MessageType::kGetValue:
      return "GET_VALUE";
    case MessageType::kAddProvider:
      return "ADD_PROVIDER";
    case MessageType::kGetProviders:
      return "GET_PROVIDERS";
    case MessageType::kFindNode:
      return "FIND_NODE";
    case MessageType::kPing:
      return "PING";
  }
  return "UNKNOWN";
}

std::vector<uint8_t> Message::Marshal() const {
  std::vector<uint8_t> out;
  pw::Writer w(&out);
  // PUT_VALUE is the type that goes unwritten. Parse leaves the type at its initial value when the
  // field is absent, so that value has to stay kPutValue.
  if (type != MessageType::kPutValue) w.Int64(1, static_cast<int32_t>(type));
  if (!key.empty()) w.Bytes(2, key);
  // A record that is present but empty is still written, as a field of length zero, so that
  // presence survives the round trip.
  if (record) {
    w.Message(3, [&](pw::Writer& inner) {
      if (!record->key.empty()) inner.Bytes(1, record->key);
      if (!record->value.empty()) inner.Bytes(2, record->value);
      if (!record->time_received.empty()) inner.String(5, record->time_received);
    });
  }
  for (const auto& p : closer_peers) WritePeer(w, 8, p);
  for (const auto& p : provider_peers) WritePeer(w, 9, p);
  if (cluster_level_raw != 0) w.Int64(10, cluster_level_raw);
  return out;
}

Expected<Message> Message::Parse(std::span<const uint8_t> bytes) {
  Message m;
  Budget budget;
  auto st = pw::DecodeMessage(bytes, kMessageSpec, [&](int i, const pw::Field& f) -> Status {
    switch (i) {
      case 0: {
        // An int32 enum: values above 2^31 wrap as protobuf's readers make them.
        auto v = static_cast<int32_t>(f.value);
        // Checked before the cast, so no value outside the enum gets into a Message. A varint of
        // 2^32 - 1 wraps to -1 and is refused here too.
        if (v < 0 || v > static_cast<int32_t>(MessageType::kPing)) {
          return Fail(Bad(fmt::format("unknown message type {}", v)));
        }
        m.type = static_cast<MessageType>(v);
        break;
      }
      case 1:
        m.key = Copy(f.bytes);
        break;
      case 2: {
        // Created even if the field's bytes are empty, and kept if the field comes again, so that
        // the second copy merges into the first.
        if (!m.record) m.record.emplace();
        return MergeRecord(f.bytes, *m.record);
      }
      case 3:
      case 4: {
        auto p = ParsePeer(f.bytes, budget);
        if (!p) return Fail(p.error());
        (i == 3 ? m.closer_peers : m.provider_peers).push_back(std::move(*p));
        break;
      }
      case 5:
        m.cluster_level_raw = static_cast<int32_t>(f.value);
        break;
    }
    return {};
  });
  if (!st) return Fail(st.error().Is(kErrBadMessage) ? st.error() : Bad("message", st.error()));
  return m;
}

}  // namespace corvex::libp2p::kaddht
