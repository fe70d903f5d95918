/*
 * Answers the node's RPC calls from the chat rooms, the media server, the stored follow list and
 * the stream directory. A method fills the result behind `r` and returns a status; where it sets
 * ok, that comes last, after the steps that can fail. Stream records start from what the media
 * server knows and are overlaid with the directory's channels by CompleteFromChannels, so without
 * a directory the local record still goes out. mu_ covers changes to the follow list, while the
 * node status has a lock of its own. Methods binds the calls to their RPC names.
 */
#include "relay/api/handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "relay/common/global.h"
#include "relay/common/logger.h"
#include "relay/common/status.h"

namespace corvex::relay::api {

const Error ErrNoChat("Chat is not available");

namespace {

const common::Logger& Log() {
  // Built at the first call, which the language makes thread-safe, so no order of static
  // initialisation matters.
  static const common::Logger log("API");
  return log;
}

media::StreamInfo FromChannel(const dozize::proto::StreamInfoChannel& c) {
  media::StreamInfo s;
  s.StreamID = c.stream_id;
  // Counts the peers listed in the channel, whereas CompleteFromChannels takes total_peers.
  s.Peers = static_cast<uint32_t>(c.peers.size());
  if (c.info) {
    s.Name = c.info->name;
    s.ShortDescription = c.info->short_description;
    s.LongDescription = c.info->long_description;
    s.CoverImage = c.info->cover_image;
  }
  s.Online = c.Online;
  s.SessionStartedAt = c.session_started_at;
  s.SessionEndedAt = c.session_ended_at;
  s.LastPublishedAt = c.last_published_at;
  return s;
}

std::vector<std::string> IDsOf(const std::vector<media::StreamInfo>& records) {
  std::vector<std::string> ids;
  ids.reserve(records.size());
  for (const auto& r : records) ids.push_back(r.StreamID);
  return ids;
}

}  // namespace

// Overlays directory data on records matched by stream ID, not by position, so channels may come
// in any order or be absent for some records. Every record scans the channel list: 20 records
// against 20 channels take up to 400 comparisons. A record without a channel stays as it was, and
// null `channels` changes nothing.
void CompleteFromChannels(std::vector<media::StreamInfo>& records,
                          const dozize::proto::StreamInfo* channels) {
  if (!channels) return;
  for (auto& r : records) {
    auto it = std::find_if(channels->channels.begin(), channels->channels.end(),
                           [&](const auto& c) { return c.stream_id == r.StreamID; });
    if (it == channels->channels.end()) continue;
    // A channel without info keeps the record's own texts, while the live figures below are still
    // taken over.
    if (it->info) {
      r.Name = it->info->name;
      r.ShortDescription = it->info->short_description;
      r.LongDescription = it->info->long_description;
      r.CoverImage = it->info->cover_image;
    }
    r.Peers = static_cast<uint32_t>(it->total_peers);
    r.Online = it->Online;
    r.SessionStartedAt = it->session_started_at;
    r.SessionEndedAt = it->session_ended_at;
    r.LastPublishedAt = it->last_published_at;
  }
}

// Members are initialised in the order the class declares them, so options_ has to be declared
// before config_ and client_, which read it, and config_ before client_, which takes the endpoint
// from it. Given options win over the global configuration and a newly made client. `cs` may be
// null, which the chat methods check; `ms` is used unchecked and must be set.
CorvexRPCHandler::CorvexRPCHandler(ChatRooms* cs, media::MediaServer* ms, database::Database* db,
                                   wallet::Wallet* w, HandlerOptions options)
    : cs_(cs),
      ms_(ms),
      db_(db),
      w_(w),
      options_(std::move(options)),
      config_(options_.config ? *options_.config : config::Global()),
      client_(options_.client ? options_.client
                              : rpc::client::NewClient(config_.GetString("corvex.rpc_endpoint"))) {}

std::unique_ptr<CorvexRPCHandler> NewRPCHandler(ChatRooms* cs, media::MediaServer* ms,
                                                database::Database* db, wallet::Wallet* w,
                                                HandlerOptions options) {
  return std::make_unique<CorvexRPCHandler>(cs, ms, db, w, std::move(options));
}

// Asked for at each call and not kept, so the answer may change during the handler's life; callers
// check it for null.
std::shared_ptr<dozize::client::Dozize> CorvexRPCHandler::directory() const {
  return options_.directory ? options_.directory() : dozize::client::Service();
}

dozize::client::StreamInfoRef CorvexRPCHandler::Query(const std::vector<std::string>& ids) const {
  auto d = directory();
  // Null stands for "nothing known" and CompleteFromChannels accepts it, so callers need no case
  // for a missing directory.
  return d ? d->QueryChannels(ids) : nullptr;
}

// --- chat ---

corvex::Status CorvexRPCHandler::ChatJoin(const ChatChannelParams& p, OkResult* r) {
  // Doubled braces print one brace in fmt syntax: room "a" is logged as {a}.
  Log().Debugf("ChatJoin: {{{}}}", p.channelID);
  // A node may run without chat; each chat method makes this check before it touches cs_.
  if (!cs_) return Fail(ErrNoChat);
  if (auto st = cs_->Join(p.channelID); !st) return st;
  r->ok = true;
  return {};
}

corvex::Status CorvexRPCHandler::ChatLeave(const ChatChannelParams& p, OkResult* r) {
  Log().Debugf("ChatLeave: {{{}}}", p.channelID);
  if (!cs_) return Fail(ErrNoChat);
  // Leave reports nothing back, so ok is true even for a room that was not joined.
  cs_->Leave(p.channelID);
  r->ok = true;
  return {};
}

corvex::Status CorvexRPCHandler::ChatList(const EmptyParams&, ChatListResult* r) {
  if (!cs_) return Fail(ErrNoChat);
  r->Rooms = cs_->List();
  r->ok = true;
  return {};
}

corvex::Status CorvexRPCHandler::ChatGet(const ChatGetParams& p, ChatGetResult* r) {
  if (!cs_) return Fail(ErrNoChat);
  auto entries = cs_->GetChat(p.channelID, p.start);
  if (!entries) return Fail(entries.error());
  r->results = std::move(*entries);
  return {};
}

corvex::Status CorvexRPCHandler::ChatSend(const ChatSendParams& p, OkResult* r) {
  Log().Debugf("ChatSend: {{{} {}}}", p.channelID, p.body);
  if (!cs_) return Fail(ErrNoChat);
  if (auto st = cs_->SendChat(p.channelID, p.body); !st) return st;
  r->ok = true;
  return {};
}

corvex::Status CorvexRPCHandler::ChatSetNickName(const ChatSetNickNameParams& p, OkResult* r) {
  if (!cs_) return Fail(ErrNoChat);
  if (auto st = cs_->SetNickName(p.nickname); !st) return st;
  r->ok = true;
  return {};
}

corvex::Status CorvexRPCHandler::ChatGetName(const EmptyParams&, ChatGetNameResult* r) {
  if (!cs_) return Fail(ErrNoChat);
  r->name = cs_->Name();
  return {};
}

// --- own stream ---

corvex::Status CorvexRPCHandler::StreamSetMyInfo(const StreamSetInfoParams& p, OkResult* r) {
  common::proto::StreamInfo desc;
  desc.name = p.name;
  desc.short_description = p.short_description;
  desc.long_description = p.long_description;
  desc.cover_image = p.cover_image;
  // All four texts go out together: one the caller left empty is passed on as empty, not filled
  // from the current description.
  if (auto st = ms_->SetStreamInfo(desc); !st) return st;
  r->ok = true;
  return {};
}

// A second RPC name for the same action; both are registered in Methods.
corvex::Status CorvexRPCHandler::StreamSetInfo(const StreamSetInfoParams& p, OkResult* r) {
  return StreamSetMyInfo(p, r);
}

corvex::Status CorvexRPCHandler::StreamGetMyInfo(const EmptyParams&, StreamInfoResult* r) {
  r->stream_info = ms_->GetMyStreamInfo();
  r->ok = true;
  return {};
}

// --- other streams ---

corvex::Status CorvexRPCHandler::StreamGetInfo(const StreamIDParams& p, StreamInfoResult* r) {
  if (p.stream_id.empty()) return Fail(fmt::format("Invalid StreamID: \"{}\"", p.stream_id));
  // A list of one, so that CompleteFromChannels serves single and listed streams alike.
  std::vector<media::StreamInfo> one(1);
  // A stream the media server does not know is no error: a record with only the ID goes on, and
  // the directory may fill in the rest.
  if (auto local = ms_->GetStreamInfo(p.stream_id); local) {
    one[0] = std::move(*local);
  } else {
    one[0].StreamID = p.stream_id;
  }
  // The temporary from Query lives until the end of this statement, so the bare pointer is good
  // for the call; kept any longer it could dangle.
  CompleteFromChannels(one, Query({p.stream_id}).get());
  r->stream_info = std::move(one[0]);
  r->ok = true;
  return {};
}

corvex::Status CorvexRPCHandler::StreamList(const EmptyParams&, StreamListResult* r) {
  auto records = ms_->ListStream();
  // One query covers all the listed IDs, instead of one for each stream.
  CompleteFromChannels(records, Query(IDsOf(records)).get());
  r->entries = std::move(records);
  r->ok = true;
  return {};
}

corvex::Status CorvexRPCHandler::StreamStart(const StreamIDParams& p, OkResult* r) {
  if (p.stream_id.empty()) return Fail(fmt::format("Invalid StreamID: \"{}\"", p.stream_id));
  // Nothing is read back from this call, so ok means the start was requested, not that data has
  // arrived.
  ms_->DownloadStart(p.stream_id);
  r->ok = true;
  return {};
}

corvex::Status CorvexRPCHandler::StreamStop(const StreamStopParams& p, OkResult* r) {
  ms_->DownloadStop(p.stream_id, p.remove);
  r->ok = true;
  return {};
}

// --- followed streams ---

corvex::Status CorvexRPCHandler::StreamFollowAdd(const StreamIDParams& p, OkResult* r) {
  // Held from the read to the write: two adds at once could otherwise start from the same list,
  // and the later write would lose the other's ID.
  std::lock_guard lock(mu_);
  auto list = db_.GetStreamFollowed();
  if (!list) return Fail(list.error());
  // Tested before the duplicate check, so with a full list even an ID already in it gets this
  // error and not the quiet return below.
  if (list->size() >= kMaxFollowedStreams)
    return Fail(fmt::format("Max followed streams {} reached", kMaxFollowedStreams));
  // Already followed: no error, and "ok" stays false.
  if (std::find(list->begin(), list->end(), p.stream_id) != list->end()) return {};
  list->push_back(p.stream_id);
  if (auto st = db_.SetStreamFollowed(*list); !st) return st;
  r->ok = true;
  return {};
}

corvex::Status CorvexRPCHandler::StreamFollowRemove(const StreamIDParams& p, OkResult* r) {
  std::lock_guard lock(mu_);
  auto list = db_.GetStreamFollowed();
  if (!list) return Fail(list.error());
  // An ID that is not in the list is no error: the same list is written back and ok is true.
  std::erase(*list, p.stream_id);
  if (auto st = db_.SetStreamFollowed(*list); !st) return st;
  r->ok = true;
  return {};
}

// Answers in the stored order of the follow list, whatever order the media server lists its
// streams in. The stream ID in the parameters is not used, and mu_ is not taken because the list
// is read once and not written back.
corvex::Status CorvexRPCHandler::StreamFollowList(const StreamIDParams&, StreamListResult* r) {
  auto followed = db_.GetStreamFollowed();
  if (!followed) return Fail(followed.error());
  std::map<std::string, media::StreamInfo> joined;
  // The map's pair builds its key first, so StreamID is copied before `s` is moved into the value.
  // For a repeated ID the first record stays.
  for (auto& s : ms_->ListStream()) joined.emplace(s.StreamID, std::move(s));
  std::vector<media::StreamInfo> records;
  records.reserve(followed->size());
  for (const auto& id : *followed) {
    auto it = joined.find(id);
    if (it != joined.end()) {
      records.push_back(it->second);
    } else {
      // Followed but not known to the media server: the entry is kept with its ID alone, so the
      // result has one entry per followed ID.
      media::StreamInfo s;
      s.StreamID = id;
      records.push_back(std::move(s));
    }
  }
  CompleteFromChannels(records, Query(*followed).get());
  r->entries = std::move(records);
  r->ok = true;
  return {};
}

// --- directory search ---

corvex::Status CorvexRPCHandler::DozizeDiscoverStreams(const DiscoverStreamsParams& p,
                                                       DiscoverStreamsResult* r) {
  auto d = directory();
  // An empty keyword is sent as "*". Without a directory, or with a null answer from it, the
  // caller gets no streams but still ok.
  auto channels = d ? d->DiscoverChannels(p.keyword.empty() ? "*" : p.keyword) : nullptr;
  if (channels) {
    for (const auto& c : channels->channels) r->stream_info.push_back(FromChannel(c));
  }
  r->ok = true;
  return {};
}

// --- status ---

corvex::Status CorvexRPCHandler::NodeStatus(const EmptyParams&, StatusResult* r) {
  common::Status copy;
  {
    // Only the copy is made under the lock; formatting and parsing work on the copy, so other
    // users of the global state do not wait for them.
    std::lock_guard lock(common::G());
    copy = common::G().Status;
  }
  // With exceptions off, text that does not parse gives a discarded JSON value here and throws
  // nothing into the RPC call.
  r->status = nlohmann::json::parse(common::StatusJSON(copy), nullptr, /*allow_exceptions=*/false);
  r->ok = true;
  return {};
}

// --- registration ---

netrpc::Service CorvexRPCHandler::Methods() {
  netrpc::Service s;
  // Wraps a member function as a callable taking parameters and result, whose types come from the
  // Method template arguments. The inner lambda holds a bare `this`, so the handler must outlive
  // the returned service and its copies.
  auto bind = [this](auto method) {
    return [this, method](const auto& p, auto* r) { return (this->*method)(p, r); };
  };
  s.Method<ChatChannelParams, OkResult>("ChatJoin", bind(&CorvexRPCHandler::ChatJoin));
  s.Method<ChatChannelParams, OkResult>("ChatLeave", bind(&CorvexRPCHandler::ChatLeave));
  s.Method<EmptyParams, ChatListResult>("ChatList", bind(&CorvexRPCHandler::ChatList));
  s.Method<ChatGetParams, ChatGetResult>("ChatGet", bind(&CorvexRPCHandler::ChatGet));
  s.Method<ChatSendParams, OkResult>("ChatSend", bind(&CorvexRPCHandler::ChatSend));
  s.Method<ChatSetNickNameParams, OkResult>("ChatSetNickName",
                                            bind(&CorvexRPCHandler::ChatSetNickName));
  s.Method<EmptyParams, ChatGetNameResult>("ChatGetName", bind(&CorvexRPCHandler::ChatGetName));
  s.Method<StreamSetInfoParams, OkResult>("StreamSetInfo", bind(&CorvexRPCHandler::StreamSetInfo));
  s.Method<StreamSetInfoParams, OkResult>("StreamSetMyInfo",
                                          bind(&CorvexRPCHandler::StreamSetMyInfo));
  s.Method<EmptyParams, StreamInfoResult>("StreamGetMyInfo",
                                          bind(&CorvexRPCHandler::StreamGetMyInfo));
  s.Method<StreamIDParams, StreamInfoResult>("StreamGetInfo",
                                             bind(&CorvexRPCHandler::StreamGetInfo));
  s.Method<EmptyParams, StreamListResult>("StreamList", bind(&CorvexRPCHandler::StreamList));
  s.Method<StreamIDParams, OkResult>("StreamStart", bind(&CorvexRPCHandler::StreamStart));
  s.Method<StreamStopParams, OkResult>("StreamStop", bind(&CorvexRPCHandler::StreamStop));
  s.Method<StreamIDParams, OkResult>("StreamFollowAdd", bind(&CorvexRPCHandler::StreamFollowAdd));
  s.Method<StreamIDParams, OkResult>("StreamFollowRemove",
                                     bind(&CorvexRPCHandler::StreamFollowRemove));
  s.Method<StreamIDParams, StreamListResult>("StreamFollowList",
                                             bind(&CorvexRPCHandler::StreamFollowList));
  s.Method<DiscoverStreamsParams, DiscoverStreamsResult>(
      "DozizeDiscoverStreams", bind(&CorvexRPCHandler::DozizeDiscoverStreams));
  // The RPC name differs from the member's here: a call to "Status" reaches NodeStatus.
  s.Method<EmptyParams, StatusResult>("Status", bind(&CorvexRPCHandler::NodeStatus));
  return s;
}

}  // namespace corvex::relay::api
