// Status: what the relay node publishes, which streams it watches and where it listens,
// as the API serves it at "/api/status" and through the JSON-RPC method `Status`.
//
// JSON form (StatusJSON): the members below, by these names and in this order, nested
// records as objects, `Streams` keyed by stream ID in ascending order, times in RFC 3339
// (wall_time.h), flags as true/false:
//
//   {"Network":{"NetworkID":""},
//    "Publish":{"Enabled":false,"ListeningAddress":"","StreamID":"",
//               "LastSegmentPublishedAt":"0001-01-01T00:00:00Z","LastSegmentPublished":""},
//    "Watch":{"Enabled":false,"ListeningAddress":"","Streams":{"<id>":{"Active":true,
//             "StreamID":"<id>","LastSegmentReceivedAt":"...","LastSegmentReceived":""}}}}
//
// YAML form (StatusYAML): the same structure with every name in lower case (networkid,
// listeningaddress, lastsegmentpublishedat, ...). Texts are double-quoted, so that a
// stream ID such as 0x5a... reads back as text, not as a number; times are plain.
// Neither form ever fails on text that is not UTF-8: it is replaced by U+FFFD.
//
// Thread safety: plain value types; copying a Status copies its streams too (a deep
// copy). The status of G() (global.h) is guarded by G's lock.
#pragma once

#include <map>
#include <string>

#include "platform/error/error.h"
#include "relay/common/wall_time.h"

namespace corvex::relay::common {

struct NetworkStatus {
  std::string NetworkID;  // the peer ID in base58 text
};

struct PublishStatus {
  bool Enabled = false;          // true once the RTMP ingest server has started
  std::string ListeningAddress;  // `rtmp.listen_address`, without a scheme
  std::string StreamID;          // "0x" and 40 lower-case hex digits
  WallTime LastSegmentPublishedAt;
  std::string LastSegmentPublished;
};

struct StreamStatus {
  bool Active = false;  // true while the node is joined to the stream
  std::string StreamID;
  WallTime LastSegmentReceivedAt;
  std::string LastSegmentReceived;
};

struct WatchStatus {
  bool Enabled = false;          // true once the HTTP server has started
  std::string ListeningAddress;  // "http://" and `http.listen_address`
  // One entry for every stream joined since start; entries are never removed, and a
  // reference to one stays valid for the life of the map.
  std::map<std::string, StreamStatus> Streams;
};

struct Status {
  NetworkStatus Network;
  PublishStatus Publish;
  WatchStatus Watch;

  // The entry of `stream_id`, first added (StreamID set, not active, no segment) when
  // there is none.
  StreamStatus& GetOrCreateStreamStatus(const std::string& stream_id);
};

// Every field empty, false or zero, and no streams.
Status NewStatus();

std::string StatusJSON(const Status& s);
Expected<std::string> StatusYAML(const Status& s);

}  // namespace corvex::relay::common
