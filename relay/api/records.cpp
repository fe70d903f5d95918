/*
 * Translates between JSON and the service's parameter and result records. nlohmann finds the
 * from_json and to_json overloads by argument type, so they have to stay in the records'
 * namespace. Parameters are read leniently through Read, so an absent key keeps the record's
 * default. Stream records in results pass through StreamInfoJSON, singly or in a list.
 */
#include "relay/api/records.h"

namespace corvex::relay::api {

namespace {

// Reads `key` into *out when the object has it; a value of the wrong type throws, which
// the dispatcher answers as invalid parameters.
template <class T>
void Read(const nlohmann::json& j, const char* key, T* out) {
  // A parameter that is not an object is no error; the record keeps its defaults.
  if (!j.is_object()) return;
  auto it = j.find(key);
  // An explicit null counts as absent.
  if (it != j.end() && !it->is_null()) it->get_to(*out);
}

nlohmann::json StreamList(const std::vector<media::StreamInfo>& list) {
  // Starting from an array makes an empty list print as [] instead of null.
  auto a = nlohmann::json::array();
  for (const auto& s : list) a.push_back(StreamInfoJSON(s));
  return a;
}

}  // namespace

nlohmann::json StreamInfoJSON(const media::StreamInfo& s) {
  // Goes through ordered_json first; the plain json returned sorts its keys.
  nlohmann::ordered_json ordered = s;
  return nlohmann::json(ordered);
}

void from_json(const nlohmann::json&, EmptyParams&) {}
void from_json(const nlohmann::json& j, ChatChannelParams& p) {
  Read(j, "channelID", &p.channelID);
}
void from_json(const nlohmann::json& j, ChatGetParams& p) {
  Read(j, "channelID", &p.channelID);
  Read(j, "start", &p.start);
}
void from_json(const nlohmann::json& j, ChatSendParams& p) {
  Read(j, "channelID", &p.channelID);
  Read(j, "body", &p.body);
}
void from_json(const nlohmann::json& j, ChatSetNickNameParams& p) {
  Read(j, "nickname", &p.nickname);
}
void from_json(const nlohmann::json& j, StreamSetInfoParams& p) {
  Read(j, "name", &p.name);
  Read(j, "short_description", &p.short_description);
  Read(j, "long_description", &p.long_description);
  Read(j, "cover_image", &p.cover_image);
}
void from_json(const nlohmann::json& j, StreamIDParams& p) { Read(j, "stream_id", &p.stream_id); }
void from_json(const nlohmann::json& j, StreamStopParams& p) {
  Read(j, "stream_id", &p.stream_id);
  Read(j, "remove", &p.remove);
}
void from_json(const nlohmann::json& j, DiscoverStreamsParams& p) {
  Read(j, "keyword", &p.keyword);
}

void to_json(nlohmann::json& j, const OkResult& r) { j = {{"ok", r.ok}}; }
void to_json(nlohmann::json& j, const ChatListResult& r) { j = {{"Rooms", r.Rooms}, {"ok", r.ok}}; }
void to_json(nlohmann::json& j, const ChatGetResult& r) {
  // Results that are not an array, such as null, become [], and this shape carries no "ok".
  j = {{"results", r.results.is_array() ? r.results : nlohmann::json::array()}};
}
void to_json(nlohmann::json& j, const ChatGetNameResult& r) { j = {{"name", r.name}}; }
void to_json(nlohmann::json& j, const StreamInfoResult& r) {
  j = {{"stream_info", StreamInfoJSON(r.stream_info)}, {"ok", r.ok}};
}
void to_json(nlohmann::json& j, const StreamListResult& r) {
  j = {{"entries", StreamList(r.entries)}, {"ok", r.ok}};
}
void to_json(nlohmann::json& j, const DiscoverStreamsResult& r) {
  j = {{"stream_info", StreamList(r.stream_info)}, {"ok", r.ok}};
}
void to_json(nlohmann::json& j, const StatusResult& r) { j = {{"status", r.status}, {"ok", r.ok}}; }

}  // namespace corvex::relay::api
