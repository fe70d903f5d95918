// StreamInfo: what the node knows of one stream, as the API hands it out. Download fills
// the stream ID, the description and `Downloading`; the media server fills `Online` for
// the node's own stream; the API completes the rest from the stream directory.
//
// Not the `StreamInfo` message of the live topic (common/proto/pb.h), whose four
// description fields it copies.
//
// JSON form: the members by these names, in this order.
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "relay/common/proto/pb.h"

namespace corvex::relay::media {

struct StreamInfo {
  std::string StreamID;
  std::string Name;
  std::string ShortDescription;
  std::string LongDescription;
  std::string CoverImage;
  bool Online = false;
  bool Downloading = false;
  uint32_t Peers = 0;
  int64_t SessionStartedAt = 0;
  int64_t SessionEndedAt = 0;
  int64_t LastPublishedAt = 0;

  bool operator==(const StreamInfo&) const = default;
};

// A record of `streamID` with the four description fields of `desc`.
StreamInfo FromDescription(const std::string& streamID, const common::proto::StreamInfo& desc);

void to_json(nlohmann::ordered_json& j, const StreamInfo& s);

}  // namespace corvex::relay::media
