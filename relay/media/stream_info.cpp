/*
 * Builds a stream record from a live topic's description and writes a record as JSON. The ordered
 * JSON type keeps the members as listed, where the default one would sort them by key.
 */
#include "relay/media/stream_info.h"

#include <nlohmann/json.hpp>

namespace corvex::relay::media {

// The fields not set here keep their defaults, so a fresh record reads as offline, with no peers
// and zero times until a caller fills them.
StreamInfo FromDescription(const std::string& streamID, const common::proto::StreamInfo& desc) {
  StreamInfo s;
  s.StreamID = streamID;
  s.Name = desc.name;
  s.ShortDescription = desc.short_description;
  s.LongDescription = desc.long_description;
  s.CoverImage = desc.cover_image;
  return s;
}

void to_json(nlohmann::ordered_json& j, const StreamInfo& s) {
  j = nlohmann::ordered_json{{"StreamID", s.StreamID},
                             {"Name", s.Name},
                             {"ShortDescription", s.ShortDescription},
                             {"LongDescription", s.LongDescription},
                             {"CoverImage", s.CoverImage},
                             {"Online", s.Online},
                             {"Downloading", s.Downloading},
                             {"Peers", s.Peers},
                             {"SessionStartedAt", s.SessionStartedAt},
                             {"SessionEndedAt", s.SessionEndedAt},
                             {"LastPublishedAt", s.LastPublishedAt}};
}

}  // namespace corvex::relay::media
