// The parameter and result records of the "corvex" service's chat, stream, directory and
// status methods, with their JSON member names. A parameter member absent from the call
// keeps its default; members the record does not list are not read. Lists in results are
// always arrays ([] when empty), never null.
//
// Thread safety: plain values.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "relay/media/stream_info.h"

namespace corvex::relay::api {

struct EmptyParams {};

struct OkResult {
  bool ok = false;
};

struct ChatChannelParams {  // ChatJoin, ChatLeave
  std::string channelID;
};

struct ChatListResult {
  std::vector<std::string> Rooms;
  bool ok = false;
};

struct ChatGetParams {
  std::string channelID;
  std::string start;
};

struct ChatGetResult {
  nlohmann::json results = nlohmann::json::array();
};

struct ChatSendParams {
  std::string channelID;
  std::string body;
};

struct ChatSetNickNameParams {
  std::string nickname;
};

struct ChatGetNameResult {
  std::string name;
};

struct StreamSetInfoParams {  // StreamSetInfo, StreamSetMyInfo
  std::string name;
  std::string short_description;
  std::string long_description;
  std::string cover_image;
};

struct StreamIDParams {  // StreamGetInfo, StreamStart, StreamFollowAdd/Remove/List
  std::string stream_id;
};

struct StreamInfoResult {
  media::StreamInfo stream_info;
  bool ok = false;
};

struct StreamListResult {  // StreamList, StreamFollowList
  std::vector<media::StreamInfo> entries;
  bool ok = false;
};

struct StreamStopParams {
  std::string stream_id;
  bool remove = false;
};

struct DiscoverStreamsParams {
  std::string keyword;
};

struct DiscoverStreamsResult {
  std::vector<media::StreamInfo> stream_info;
  bool ok = false;
};

struct StatusResult {
  nlohmann::json status = nlohmann::json::object();  // the node status, by field names
  bool ok = false;
};

void from_json(const nlohmann::json& j, EmptyParams& p);
void from_json(const nlohmann::json& j, ChatChannelParams& p);
void from_json(const nlohmann::json& j, ChatGetParams& p);
void from_json(const nlohmann::json& j, ChatSendParams& p);
void from_json(const nlohmann::json& j, ChatSetNickNameParams& p);
void from_json(const nlohmann::json& j, StreamSetInfoParams& p);
void from_json(const nlohmann::json& j, StreamIDParams& p);
void from_json(const nlohmann::json& j, StreamStopParams& p);
void from_json(const nlohmann::json& j, DiscoverStreamsParams& p);

void to_json(nlohmann::json& j, const OkResult& r);
void to_json(nlohmann::json& j, const ChatListResult& r);
void to_json(nlohmann::json& j, const ChatGetResult& r);
void to_json(nlohmann::json& j, const ChatGetNameResult& r);
void to_json(nlohmann::json& j, const StreamInfoResult& r);
void to_json(nlohmann::json& j, const StreamListResult& r);
void to_json(nlohmann::json& j, const DiscoverStreamsResult& r);
void to_json(nlohmann::json& j, const StatusResult& r);

// The stream record's JSON object: its field names as the keys.
nlohmann::json StreamInfoJSON(const media::StreamInfo& s);

}  // namespace corvex::relay::api
