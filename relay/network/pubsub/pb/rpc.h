// The pubsub wire records of "rpc.proto" (protobuf package "live.pb", proto2): `RPC` and
// what it holds. Both pubsub instances exchange these, one `RPC` per stream frame
// (frame.h).
//
// Presence follows proto2: every optional field is a std::optional, so a field set to
// false, 0 or "" is written and an unset one is not, and a set empty byte string differs
// from an unset one. A singular nested record is a std::optional as well; lists hold
// present records only. `XXX_unrecognized` keeps, in arrival order, the whole bytes (key
// included) of every field the record's type does not define; they are written back after
// the defined fields, so a forwarded message carries on what it came with.
//
// Codec (rpc_codec.cpp), the same on every record:
//   Size()                   the exact length of the encoding, counted without encoding;
//   Marshal()                the encoding in a new buffer of exactly Size() bytes;
//   MarshalTo(buf)           encodes into the first Size() bytes of buf (which must hold
//                            them) and returns Size();
//   MarshalToSizedBuffer(b)  encodes into the last bytes of b, back to front, and returns
//                            how many it wrote;
//   Unmarshal(bytes)         clears the record and decodes into it; errors are the fixed
//                            "proto: ..." texts (and "unexpected EOF").
// Defined fields go out in field-number order and lists in list order, so the bytes are
// deterministic: message signatures cover the encoding of a `Message`.
//
// Getters (`GetTopicid` ...) return the value or the type's zero value when unset; the
// free overloads taking a pointer do the same for an absent (null) record. They never fail
// and allocate nothing: strings come back as std::string_view, bytes and lists as spans.
//
// Thread safety: records carry no lock. One thread builds a record; after it is handed on
// it is only read, and any number of threads may then call the const members (Size,
// Marshal*, getters, String) at once. `Message` records are shared read-only through
// std::shared_ptr<const Message> among RPCs, caches and queues.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/protowire/back_writer.h"
#include "platform/protowire/table_list.h"
#include "platform/protowire/varint.h"
#include "platform/protowire/wire.h"

namespace corvex::relay::network::pubsub::pb {

using Bytes = std::vector<uint8_t>;

// The decode errors that are not formatted per record (compare with Error::Is).
inline const Error& ErrInvalidLengthRpc = protowire::kErrNegativeLength;
inline const Error& ErrIntOverflowRpc = protowire::kErrIntOverflow;
inline const Error& ErrUnexpectedEndOfGroupRpc = protowire::kErrUnexpectedEndGroup;

// The codec operations every record has; `Derived` supplies Size(), WriteBack() and
// MergeFrom() (the decoding of one encoding into what is already there).
template <typename Derived>
struct Codec {
  Bytes Marshal() const {
    const auto& self = static_cast<const Derived&>(*this);
    Bytes out(self.Size());
    self.MarshalToSizedBuffer(out);
    return out;
  }
  size_t MarshalTo(std::span<uint8_t> buf) const {
    const auto& self = static_cast<const Derived&>(*this);
    size_t n = self.Size();
    return self.MarshalToSizedBuffer(buf.first(n));
  }
  size_t MarshalToSizedBuffer(std::span<uint8_t> buf) const {
    protowire::BackWriter w(buf);
    static_cast<const Derived&>(*this).WriteBack(w);
    return w.written();
  }
  Status Unmarshal(std::span<const uint8_t> data) {
    auto& self = static_cast<Derived&>(*this);
    self = Derived{};
    return self.MergeFrom(data);
  }
  void Reset() { static_cast<Derived&>(*this) = Derived{}; }
};

namespace detail {
inline std::string_view View(const std::optional<std::string>& s) {
  return s ? std::string_view(*s) : std::string_view();
}
inline std::span<const uint8_t> View(const std::optional<Bytes>& b) {
  return b ? std::span<const uint8_t>(*b) : std::span<const uint8_t>();
}
}  // namespace detail

// `PeerInfo`: a peer offered by peer exchange.
struct PeerInfo : Codec<PeerInfo> {
  std::optional<Bytes> peerID;            // 1, the peer ID in byte form
  std::optional<Bytes> signedPeerRecord;  // 2, a marshalled signed envelope of a peer record
  Bytes XXX_unrecognized;

  std::span<const uint8_t> GetPeerID() const { return detail::View(peerID); }
  std::span<const uint8_t> GetSignedPeerRecord() const { return detail::View(signedPeerRecord); }

  size_t Size() const;
  void WriteBack(protowire::BackWriter& w) const;
  Status MergeFrom(std::span<const uint8_t> data);
  std::string String() const;
};

// `ControlIHave`: message IDs the sender holds for a topic.
struct ControlIHave : Codec<ControlIHave> {
  std::optional<std::string> topicID;   // 1
  std::vector<std::string> messageIDs;  // 2
  Bytes XXX_unrecognized;

  std::string_view GetTopicID() const { return detail::View(topicID); }
  std::span<const std::string> GetMessageIDs() const { return messageIDs; }

  size_t Size() const;
  void WriteBack(protowire::BackWriter& w) const;
  Status MergeFrom(std::span<const uint8_t> data);
  std::string String() const;
};

// `ControlIWant`: message IDs the sender asks for.
struct ControlIWant : Codec<ControlIWant> {
  std::vector<std::string> messageIDs;  // 1
  std::optional<std::string> topicID;   // 2, added field; nothing sets or reads it
  Bytes XXX_unrecognized;

  std::span<const std::string> GetMessageIDs() const { return messageIDs; }
  std::string_view GetTopicID() const { return detail::View(topicID); }

  size_t Size() const;
  void WriteBack(protowire::BackWriter& w) const;
  Status MergeFrom(std::span<const uint8_t> data);
  std::string String() const;
};

// Values of `direction` in `ControlGraft` and `ControlPrune`.
inline constexpr int32_t DirectionUpstream = 1;    // child (or would-be child) to parent
inline constexpr int32_t DirectionDownstream = 2;  // parent (or would-be parent) to child

// `ControlGraft`: a request or acceptance of a link on a topic.
struct ControlGraft : Codec<ControlGraft> {
  std::optional<std::string> topicID;  // 1
  std::optional<int32_t> direction;    // 2, added field (live router)
  Bytes XXX_unrecognized;

  std::string_view GetTopicID() const { return detail::View(topicID); }
  int32_t GetDirection() const { return direction.value_or(0); }

  size_t Size() const;
  void WriteBack(protowire::BackWriter& w) const;
  Status MergeFrom(std::span<const uint8_t> data);
  std::string String() const;
};

// `ControlPrune`: a refusal or end of a link on a topic.
struct ControlPrune : Codec<ControlPrune> {
  std::optional<std::string> topicID;  // 1
  std::vector<PeerInfo> peers;         // 2
  std::optional<uint64_t> backoff;     // 3, seconds; unset or 0: the receiver's default
  std::optional<int32_t> direction;    // 4, added field (live router)
  Bytes XXX_unrecognized;

  std::string_view GetTopicID() const { return detail::View(topicID); }
  std::span<const PeerInfo> GetPeers() const { return peers; }
  uint64_t GetBackoff() const { return backoff.value_or(0); }
  int32_t GetDirection() const { return direction.value_or(0); }

  size_t Size() const;
  void WriteBack(protowire::BackWriter& w) const;
  Status MergeFrom(std::span<const uint8_t> data);
  std::string String() const;
};

// `ControlMessage`: the router control of one RPC.
struct ControlMessage : Codec<ControlMessage> {
  std::vector<ControlIHave> ihave;  // 1
  std::vector<ControlIWant> iwant;  // 2
  std::vector<ControlGraft> graft;  // 3
  std::vector<ControlPrune> prune;  // 4
  Bytes XXX_unrecognized;

  std::span<const ControlIHave> GetIhave() const { return ihave; }
  std::span<const ControlIWant> GetIwant() const { return iwant; }
  std::span<const ControlGraft> GetGraft() const { return graft; }
  std::span<const ControlPrune> GetPrune() const { return prune; }

  size_t Size() const;
  void WriteBack(protowire::BackWriter& w) const;
  Status MergeFrom(std::span<const uint8_t> data);
  std::string String() const;
};

// `Message`: one published message.
struct Message : Codec<Message> {
  std::optional<Bytes> from;          // 1, the author's peer ID in byte form
  std::optional<Bytes> data;          // 2, the payload
  std::optional<Bytes> seqno;         // 3, 8 bytes, big-endian
  std::vector<std::string> topicIDs;  // 4
  std::optional<Bytes> signature;     // 5
  std::optional<Bytes> key;           // 6, the author's marshalled public key
  Bytes XXX_unrecognized;

  std::span<const uint8_t> GetFrom() const { return detail::View(from); }
  std::span<const uint8_t> GetData() const { return detail::View(data); }
  std::span<const uint8_t> GetSeqno() const { return detail::View(seqno); }
  std::span<const std::string> GetTopicIDs() const { return topicIDs; }
  std::span<const uint8_t> GetSignature() const { return detail::View(signature); }
  std::span<const uint8_t> GetKey() const { return detail::View(key); }

  size_t Size() const;
  void WriteBack(protowire::BackWriter& w) const;
  Status MergeFrom(std::span<const uint8_t> data);
  std::string String() const;
};

// `RPC`: one unit of the wire protocol.
struct RPC : Codec<RPC> {
  // `RPC.SubOpts`: one subscription change.
  struct SubOpts : Codec<SubOpts> {
    std::optional<bool> subscribe;       // 1, false or unset: an unsubscription
    std::optional<std::string> topicid;  // 2
    Bytes XXX_unrecognized;

    bool GetSubscribe() const { return subscribe.value_or(false); }
    std::string_view GetTopicid() const { return detail::View(topicid); }

    size_t Size() const;
    void WriteBack(protowire::BackWriter& w) const;
    Status MergeFrom(std::span<const uint8_t> data);
    std::string String() const;
  };

  std::vector<SubOpts> subscriptions;                   // 1
  std::vector<std::shared_ptr<const Message>> publish;  // 2, never null
  std::optional<ControlMessage> control;                // 3
  Bytes XXX_unrecognized;

  std::span<const SubOpts> GetSubscriptions() const { return subscriptions; }
  std::span<const std::shared_ptr<const Message>> GetPublish() const { return publish; }
  const ControlMessage* GetControl() const { return control ? &*control : nullptr; }

  size_t Size() const;
  void WriteBack(protowire::BackWriter& w) const;
  Status MergeFrom(std::span<const uint8_t> data);
  std::string String() const;
};

// `TopicDescriptor`: a topic with its authentication and encryption options. No RPC
// carries one.
struct TopicDescriptor : Codec<TopicDescriptor> {
  struct AuthOpts : Codec<AuthOpts> {
    enum class AuthMode : int32_t { NONE = 0, KEY = 1, WOT = 2 };
    std::optional<AuthMode> mode;  // 1, any 32-bit value as read
    std::vector<Bytes> keys;       // 2
    Bytes XXX_unrecognized;

    AuthMode GetMode() const { return mode.value_or(AuthMode::NONE); }
    std::span<const Bytes> GetKeys() const { return keys; }

    size_t Size() const;
    void WriteBack(protowire::BackWriter& w) const;
    Status MergeFrom(std::span<const uint8_t> data);
    std::string String() const;
  };
  struct EncOpts : Codec<EncOpts> {
    enum class EncMode : int32_t { NONE = 0, SHAREDKEY = 1, WOT = 2 };
    std::optional<EncMode> mode;   // 1, any 32-bit value as read
    std::vector<Bytes> keyHashes;  // 2
    Bytes XXX_unrecognized;

    EncMode GetMode() const { return mode.value_or(EncMode::NONE); }
    std::span<const Bytes> GetKeyHashes() const { return keyHashes; }

    size_t Size() const;
    void WriteBack(protowire::BackWriter& w) const;
    Status MergeFrom(std::span<const uint8_t> data);
    std::string String() const;
  };

  std::optional<std::string> name;  // 1
  std::optional<AuthOpts> auth;     // 2
  std::optional<EncOpts> enc;       // 3
  Bytes XXX_unrecognized;

  std::string_view GetName() const { return detail::View(name); }
  const AuthOpts* GetAuth() const { return auth ? &*auth : nullptr; }
  const EncOpts* GetEnc() const { return enc ? &*enc : nullptr; }

  size_t Size() const;
  void WriteBack(protowire::BackWriter& w) const;
  Status MergeFrom(std::span<const uint8_t> data);
  std::string String() const;
};

using AuthMode = TopicDescriptor::AuthOpts::AuthMode;
using EncMode = TopicDescriptor::EncOpts::EncMode;

// Enum operations. Enum() holds a value for setting a field; String() gives the name, or the
// value in decimal when it has none; UnmarshalJSON reads a quoted name or a plain number.
inline std::optional<AuthMode> Enum(AuthMode m) { return m; }
inline std::optional<EncMode> Enum(EncMode m) { return m; }
std::string String(AuthMode m);
std::string String(EncMode m);
Status UnmarshalJSON(std::string_view json, AuthMode* out);
Status UnmarshalJSON(std::string_view json, EncMode* out);

// Getters on a record that may be absent: a null record reads as an empty one.
#define CORVEX_PB_NULL_SAFE_GETTER(Type, Getter)             \
  inline auto Getter(const Type* r)->decltype(r->Getter()) { \
    return r ? r->Getter() : decltype(r->Getter()){};        \
  }
CORVEX_PB_NULL_SAFE_GETTER(RPC, GetSubscriptions)
CORVEX_PB_NULL_SAFE_GETTER(RPC, GetPublish)
CORVEX_PB_NULL_SAFE_GETTER(RPC, GetControl)
CORVEX_PB_NULL_SAFE_GETTER(RPC::SubOpts, GetSubscribe)
CORVEX_PB_NULL_SAFE_GETTER(RPC::SubOpts, GetTopicid)
CORVEX_PB_NULL_SAFE_GETTER(Message, GetFrom)
CORVEX_PB_NULL_SAFE_GETTER(Message, GetData)
CORVEX_PB_NULL_SAFE_GETTER(Message, GetSeqno)
CORVEX_PB_NULL_SAFE_GETTER(Message, GetTopicIDs)
CORVEX_PB_NULL_SAFE_GETTER(Message, GetSignature)
CORVEX_PB_NULL_SAFE_GETTER(Message, GetKey)
CORVEX_PB_NULL_SAFE_GETTER(ControlMessage, GetIhave)
CORVEX_PB_NULL_SAFE_GETTER(ControlMessage, GetIwant)
CORVEX_PB_NULL_SAFE_GETTER(ControlMessage, GetGraft)
CORVEX_PB_NULL_SAFE_GETTER(ControlMessage, GetPrune)
CORVEX_PB_NULL_SAFE_GETTER(ControlIHave, GetTopicID)
CORVEX_PB_NULL_SAFE_GETTER(ControlIHave, GetMessageIDs)
CORVEX_PB_NULL_SAFE_GETTER(ControlIWant, GetMessageIDs)
CORVEX_PB_NULL_SAFE_GETTER(ControlIWant, GetTopicID)
CORVEX_PB_NULL_SAFE_GETTER(ControlGraft, GetTopicID)
CORVEX_PB_NULL_SAFE_GETTER(ControlGraft, GetDirection)
CORVEX_PB_NULL_SAFE_GETTER(ControlPrune, GetTopicID)
CORVEX_PB_NULL_SAFE_GETTER(ControlPrune, GetPeers)
CORVEX_PB_NULL_SAFE_GETTER(ControlPrune, GetBackoff)
CORVEX_PB_NULL_SAFE_GETTER(ControlPrune, GetDirection)
CORVEX_PB_NULL_SAFE_GETTER(PeerInfo, GetPeerID)
CORVEX_PB_NULL_SAFE_GETTER(PeerInfo, GetSignedPeerRecord)
CORVEX_PB_NULL_SAFE_GETTER(TopicDescriptor, GetName)
CORVEX_PB_NULL_SAFE_GETTER(TopicDescriptor, GetAuth)
CORVEX_PB_NULL_SAFE_GETTER(TopicDescriptor, GetEnc)
CORVEX_PB_NULL_SAFE_GETTER(TopicDescriptor::AuthOpts, GetMode)
CORVEX_PB_NULL_SAFE_GETTER(TopicDescriptor::AuthOpts, GetKeys)
CORVEX_PB_NULL_SAFE_GETTER(TopicDescriptor::EncOpts, GetMode)
CORVEX_PB_NULL_SAFE_GETTER(TopicDescriptor::EncOpts, GetKeyHashes)
#undef CORVEX_PB_NULL_SAFE_GETTER

// About how many bytes of memory decoding `body` as an `RPC` would take, counted from its
// fields without decoding it: each record and list entry the size of what holds it, each
// string and byte string its length, with the allocator's overhead on every allocation. It
// stops counting once past `limit`, so that a body of a megabyte of empty records costs no
// more to refuse than to read. A malformed body is counted as far as it reads (decoding it
// then reports the fault). Frame readers refuse, before decoding, a body that costs more
// than they allow (kErrDecodedTooLarge).
size_t RPCDecodedCost(std::span<const uint8_t> body, size_t limit);
extern const Error kErrDecodedTooLarge;  // "rpc too large once decoded"

// The field tables of this codec's records, each beside its record type, for the check that
// the encoder writes what the tables say (platform/protowire/table_list.h).
std::span<const protowire::TableEntry> RpcFieldTables();

}  // namespace corvex::relay::network::pubsub::pb
