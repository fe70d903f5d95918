/*
 * Keeps one record per watched stream and renders a whole status as JSON or YAML. Both forms are
 * written member by member in a fixed order, with capitalised keys in JSON and lower-case keys in
 * YAML, so a new field has to be added to both. Invalid UTF-8 in strings is replaced, by the dump
 * option in JSON and by Text in YAML.
 */
#include "relay/common/status.h"

#include <yaml-cpp/yaml.h>

#include <exception>
#include <nlohmann/json.hpp>

#include "platform/text/utf8.h"
#include "relay/common/json_string.h"

namespace corvex::relay::common {

namespace {

using Json = nlohmann::ordered_json;

// The ordered JSON type keeps insertion order, so the order of these assignments is the order in
// the output.
Json StreamJSON(const StreamStatus& s) {
  Json j = Json::object();
  j["Active"] = s.Active;
  j["StreamID"] = s.StreamID;
  j["LastSegmentReceivedAt"] = s.LastSegmentReceivedAt.RFC3339Nano();
  j["LastSegmentReceived"] = s.LastSegmentReceived;
  return j;
}

// yaml-cpp writes bytes as they are; YAML text must be UTF-8, so bad sequences become
// U+FFFD as in the JSON form.
void Text(YAML::Emitter& e, const std::string& s) { e << YAML::DoubleQuoted << text::ValidUtf8(s); }

}  // namespace

// try_emplace leaves an existing record alone, so a second call with the same id returns what was
// stored before; the id is copied in on creation.
StreamStatus& Status::GetOrCreateStreamStatus(const std::string& stream_id) {
  auto [it, added] = Watch.Streams.try_emplace(stream_id);
  if (added) it->second.StreamID = stream_id;
  return it->second;
}

Status NewStatus() { return Status{}; }

std::string StatusJSON(const Status& s) {
  Json j = Json::object();
  j["Network"] = Json::object();
  j["Network"]["NetworkID"] = s.Network.NetworkID;
  Json& p = j["Publish"] = Json::object();
  p["Enabled"] = s.Publish.Enabled;
  p["ListeningAddress"] = s.Publish.ListeningAddress;
  p["StreamID"] = s.Publish.StreamID;
  p["LastSegmentPublishedAt"] = s.Publish.LastSegmentPublishedAt.RFC3339Nano();
  p["LastSegmentPublished"] = s.Publish.LastSegmentPublished;
  // Adding a key can move the ordered object's members, which lie in a vector, so p must not be
  // used from here on.
  Json& w = j["Watch"] = Json::object();
  w["Enabled"] = s.Watch.Enabled;
  w["ListeningAddress"] = s.Watch.ListeningAddress;
  // The streams' keys are unique and already in order: appended as they are, not through
  // the ordered object's operator[], whose search per key is linear (quadratic in all).
  Json streams = Json::object();
  // The ordered object derives from a vector, and the cast reaches that base, whose emplace_back
  // does no key search.
  auto& members = static_cast<Json::object_t::Container&>(streams.get_ref<Json::object_t&>());
  members.reserve(s.Watch.Streams.size());
  for (const auto& [id, st] : s.Watch.Streams) members.emplace_back(id, StreamJSON(st));
  w["Streams"] = std::move(streams);
  // -1 gives one compact line, and replace turns invalid UTF-8 into U+FFFD where the default
  // handler would throw.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Expected<std::string> StatusYAML(const Status& s) {
  try {
    YAML::Emitter e;
    e << YAML::BeginMap;
    e << YAML::Key << "network" << YAML::Value << YAML::BeginMap;
    e << YAML::Key << "networkid" << YAML::Value;
    Text(e, s.Network.NetworkID);
    e << YAML::EndMap;

    e << YAML::Key << "publish" << YAML::Value << YAML::BeginMap;
    e << YAML::Key << "enabled" << YAML::Value << s.Publish.Enabled;
    e << YAML::Key << "listeningaddress" << YAML::Value;
    Text(e, s.Publish.ListeningAddress);
    e << YAML::Key << "streamid" << YAML::Value;
    Text(e, s.Publish.StreamID);
    e << YAML::Key << "lastsegmentpublishedat" << YAML::Value
      << s.Publish.LastSegmentPublishedAt.RFC3339Nano();
    e << YAML::Key << "lastsegmentpublished" << YAML::Value;
    Text(e, s.Publish.LastSegmentPublished);
    e << YAML::EndMap;

    e << YAML::Key << "watch" << YAML::Value << YAML::BeginMap;
    e << YAML::Key << "enabled" << YAML::Value << s.Watch.Enabled;
    e << YAML::Key << "listeningaddress" << YAML::Value;
    Text(e, s.Watch.ListeningAddress);
    e << YAML::Key << "streams" << YAML::Value;
    // Flow style writes the empty map as {}, which readers see as a map and not as null.
    if (s.Watch.Streams.empty()) {
      e << YAML::Flow << YAML::BeginMap << YAML::EndMap;
    } else {
      e << YAML::BeginMap;
      for (const auto& [id, st] : s.Watch.Streams) {
        e << YAML::Key;
        Text(e, id);
        e << YAML::Value << YAML::BeginMap;
        e << YAML::Key << "active" << YAML::Value << st.Active;
        e << YAML::Key << "streamid" << YAML::Value;
        Text(e, st.StreamID);
        e << YAML::Key << "lastsegmentreceivedat" << YAML::Value
          << st.LastSegmentReceivedAt.RFC3339Nano();
        e << YAML::Key << "lastsegmentreceived" << YAML::Value;
        Text(e, st.LastSegmentReceived);
        e << YAML::EndMap;
      }
      e << YAML::EndMap;
    }
    e << YAML::EndMap;
    e << YAML::EndMap;
    // The emitter records misuse in its state, while the catch below covers exceptions; both end
    // as a failed result with the same prefix.
    if (!e.good()) return Fail(Error("status: yaml: " + e.GetLastError()));
    return std::string(e.c_str(), e.size()) + "\n";
  } catch (const std::exception& ex) {
    return Fail(Error(std::string("status: yaml: ") + ex.what()));
  }
}

}  // namespace corvex::relay::common
