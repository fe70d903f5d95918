// The DHT's one wire record, `Message` of /ipfs/kad/1.0.0, and its parts.
//
// Every request and response is one Message, framed as uvarint(length) ‖ protobuf bytes.
// Field numbers (proto3: a field equal to its default is not written, and absent reads 0):
//   Message: type 1 (varint) | key 2 (bytes) | record 3 (Record) | closerPeers 8 (Peer, repeated)
//            | providerPeers 9 (Peer, repeated) | clusterLevelRaw 10 (int32, unused)
//   Record:  key 1 | value 2 | timeReceived 5 (string, RFC 3339, set by the receiver);
//            the numbers 3 and 4 once held author and signature and are skipped
//   Peer:    id 1 (binary peer ID) | addrs 2 (binary multiaddrs, repeated) | connection 3 (enum)
// So a PUT_VALUE (type 0) carries no field 1 at all. Unknown fields are skipped.
//
// The decoder refuses what no honest peer sends, before it costs memory: a type outside
// the six known ones, more than kMaxPeersPerMessage peers or kMaxAddrsPerMessage addresses
// in one message. Peer IDs and addresses are kept as bytes here; the DHT checks them.
//
// Thread safety: values; Parse and Marshal are reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace corvex::libp2p::kaddht {

inline constexpr char kProtocol[] = "/ipfs/kad/1.0.0";

// Answers we read may be as large as the other stacks write (4 MiB).
inline constexpr size_t kMaxResponseSize = 4 << 20;
// Requests we take: every honest request is far smaller (a key, a record, our own peer).
inline constexpr size_t kMaxRequestSize = 64 << 10;
inline constexpr size_t kMaxPeersPerMessage = 1000;
inline constexpr size_t kMaxAddrsPerMessage = 4000;

extern const Error kErrBadMessage;  // kind of "dht: ..." for a message that does not decode

enum class MessageType : int32_t {
  kPutValue = 0,
  kGetValue = 1,
  kAddProvider = 2,
  kGetProviders = 3,
  kFindNode = 4,
  kPing = 5,  // deprecated: never sent, echoed when received
};
std::string_view MessageTypeName(MessageType t);

enum class Connectedness : int32_t {
  kNotConnected = 0,
  kConnected = 1,
  kCanConnect = 2,
  kCannotConnect = 3,
};

struct PeerEntry {
  std::vector<uint8_t> id;
  std::vector<std::vector<uint8_t>> addrs;
  int32_t connection = 0;  // Connectedness, informational; unknown values are kept

  friend bool operator==(const PeerEntry&, const PeerEntry&) = default;
};

struct Record {
  std::vector<uint8_t> key, value;
  std::string time_received;

  friend bool operator==(const Record&, const Record&) = default;
};

struct Message {
  MessageType type = MessageType::kPutValue;
  std::vector<uint8_t> key;
  std::optional<Record> record;
  std::vector<PeerEntry> closer_peers;
  std::vector<PeerEntry> provider_peers;
  int32_t cluster_level_raw = 0;

  std::vector<uint8_t> Marshal() const;
  static Expected<Message> Parse(std::span<const uint8_t> bytes);

  friend bool operator==(const Message&, const Message&) = default;
};

}  // namespace corvex::libp2p::kaddht
