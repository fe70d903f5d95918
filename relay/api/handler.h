// CorvexRPCHandler: the relay node's JSON-RPC service, registered as "corvex". This file
// holds its chat, stream, followed-stream, directory-search and status methods; the
// wallet methods register into the same service (service.h).
//
//   ChatJoin ChatLeave ChatList ChatGet ChatSend ChatSetNickName ChatGetName
//   StreamSetInfo StreamSetMyInfo StreamGetMyInfo StreamGetInfo StreamList StreamStart
//   StreamStop StreamFollowAdd StreamFollowRemove StreamFollowList
//   DozizeDiscoverStreams Status
//
// Stream records of the node's own stream and of joined streams are completed from the
// stream directory: for each record the first channel whose stream ID equals the
// record's gives the description (when it has one), "Peers" (its total_peers),
// "Online" and the three session times. A directory without an answer (switched off,
// busy, failed) leaves the local records as they are. A search (DozizeDiscoverStreams)
// builds its records from the channels alone, with "Peers" the number of listed peers.
//
// The followed streams (at most kMaxFollowedStreams) are kept by the DAO (dao.h).
//
// Thread safety: the RPC server calls methods concurrently. The follow add and remove
// methods hold mu_ from reading the list to writing it; the follow list reads without
// it. Chat, media and directory calls rely on their components' own locks; Status copies
// the node status under G()'s lock. The collaborators must outlive the handler.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chain/rpc/client/client.h"
#include "chain/store/database/database.h"
#include "chain/wallet/wallet.h"
#include "platform/config/reader.h"
#include "platform/error/error.h"
#include "platform/rpc/server.h"
#include "relay/api/chat_rooms.h"
#include "relay/api/dao.h"
#include "relay/api/records.h"
#include "relay/dozize/client/dozize.h"
#include "relay/dozize/proto/message.h"
#include "relay/media/media_server.h"

namespace corvex::relay::api {

inline constexpr const char* kServiceName = "corvex";
inline constexpr size_t kMaxFollowedStreams = 100;

extern const Error ErrNoChat;  // "Chat is not available" (no chat server was given)

// Seams for tests; the node uses the defaults.
struct HandlerOptions {
  // The directory client; empty: dozize::client::Service() at each call.
  std::function<std::shared_ptr<dozize::client::Dozize>()> directory;
  // The chain RPC client; null: one made for `corvex.rpc_endpoint`.
  std::shared_ptr<rpc::client::Client> client;
  const config::Reader* config = nullptr;  // null: config::Global()
};

class CorvexRPCHandler {
 public:
  // cs may be null while the node has no chat server: the chat methods then fail with
  // ErrNoChat.
  CorvexRPCHandler(ChatRooms* cs, media::MediaServer* ms, database::Database* db, wallet::Wallet* w,
                   HandlerOptions options = {});
  CorvexRPCHandler(const CorvexRPCHandler&) = delete;
  CorvexRPCHandler& operator=(const CorvexRPCHandler&) = delete;

  // The nineteen methods above, for registering under kServiceName.
  netrpc::Service Methods();

  Status ChatJoin(const ChatChannelParams& p, OkResult* r);
  Status ChatLeave(const ChatChannelParams& p, OkResult* r);
  Status ChatList(const EmptyParams& p, ChatListResult* r);
  Status ChatGet(const ChatGetParams& p, ChatGetResult* r);
  Status ChatSend(const ChatSendParams& p, OkResult* r);
  Status ChatSetNickName(const ChatSetNickNameParams& p, OkResult* r);
  Status ChatGetName(const EmptyParams& p, ChatGetNameResult* r);
  Status StreamSetInfo(const StreamSetInfoParams& p, OkResult* r);
  Status StreamSetMyInfo(const StreamSetInfoParams& p, OkResult* r);
  Status StreamGetMyInfo(const EmptyParams& p, StreamInfoResult* r);
  Status StreamGetInfo(const StreamIDParams& p, StreamInfoResult* r);
  Status StreamList(const EmptyParams& p, StreamListResult* r);
  Status StreamStart(const StreamIDParams& p, OkResult* r);
  Status StreamStop(const StreamStopParams& p, OkResult* r);
  Status StreamFollowAdd(const StreamIDParams& p, OkResult* r);
  Status StreamFollowRemove(const StreamIDParams& p, OkResult* r);
  Status StreamFollowList(const StreamIDParams& p, StreamListResult* r);
  Status DozizeDiscoverStreams(const DiscoverStreamsParams& p, DiscoverStreamsResult* r);
  // Registered as "Status".
  Status NodeStatus(const EmptyParams& p, StatusResult* r);

  // The collaborators, for the methods registered beside these (the wallet's).
  ChatRooms* cs() const { return cs_; }
  media::MediaServer* ms() const { return ms_; }
  DAO& db() { return db_; }
  wallet::Wallet* w() const { return w_; }
  const std::shared_ptr<rpc::client::Client>& client() const { return client_; }
  const config::Reader& config() const { return config_; }

 private:
  std::shared_ptr<dozize::client::Dozize> directory() const;
  // The directory's channels for `ids` (one query), or none.
  dozize::client::StreamInfoRef Query(const std::vector<std::string>& ids) const;

  ChatRooms* const cs_;
  media::MediaServer* const ms_;
  DAO db_;
  wallet::Wallet* const w_;
  const HandlerOptions options_;
  const config::Reader& config_;
  std::shared_ptr<rpc::client::Client> client_;
  std::mutex mu_;  // serialises changes of the followed-streams list
};

// NewRPCHandler: the service object over the node's chat server, media server, store
// and wallet, with a chain RPC client for `corvex.rpc_endpoint`.
std::unique_ptr<CorvexRPCHandler> NewRPCHandler(ChatRooms* cs, media::MediaServer* ms,
                                                database::Database* db, wallet::Wallet* w,
                                                HandlerOptions options = {});

// Completes `records` from the directory's channels as described at the top.
void CompleteFromChannels(std::vector<media::StreamInfo>& records,
                          const dozize::proto::StreamInfo* channels);

}  // namespace corvex::relay::api
