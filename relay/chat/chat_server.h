// ChatServer: the node's chat rooms. A room is the mesh-pubsub topic "/chat/" + its ID. The
// server keeps the last kChatBufferSize lines of every room it has ever joined (kept after a
// Leave, so a later Join shows them again), reads each joined room on a task of its own,
// sends lines under the user's chat name (nickname "." peer ID, or the peer ID alone), and
// keeps the nickname in the node's store. The JSON-RPC chat methods wrap it.
//
// Wire message: one `Chat` per pubsub message {uuid: a random version-4 UUID, channel: the
// room ID, from: the chat name, body, sentAt: Unix seconds}. A received message is refused
// (logged at error level and dropped; the room goes on) when it does not decode, when one of
// its texts is not UTF-8, or when its body is longer than kMaxReceivedBody bytes. A line is
// filed under the room it arrived in, whatever its `channel` says.
//
// Thread safety: every method may be called from any thread. mu_ guards the rooms' buffers,
// the table of joined rooms and the nickname record; Join and Leave call the network while
// holding it (the network's subscribe, cancel and leave never wait for a chat reader), and
// SendChat takes it only to read the chat name, publishing without it. The network and the
// store must outlive the server; Stop (or the destructor) ends every reader.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chain/store/database/database.h"
#include "chain/wallet/wallet.h"
#include "platform/error/error.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"
#include "relay/chat/chat_buffer.h"
#include "relay/chat/chat_message.h"
#include "relay/chat/dao.h"
#include "relay/network/network.h"

namespace corvex::relay::chat {

// The longest body SendChat sends, in bytes (UTF-8 text, not characters).
inline constexpr size_t kMaxSentBody = 500;

inline constexpr char kTopicPrefix[] = "/chat/";
inline constexpr char NickNameRegex[] = "^[a-z][a-z0-9_]{2,19}$";

extern const Error ErrChannelNotExist;  // "Channel does not exist"
extern const Error ErrInvalidNickname;  // "Nickname must start with lower letter, ..."
extern const Error ErrTextTooLong;      // kind of "Text cannot be longger than %d characters"
// "Text cannot be longger than <limit> characters", of kind ErrTextTooLong.
Error TextTooLongError(size_t limit);

// The seams of the server; Flarn passes the real network.
class ChatNetwork {
 public:
  virtual ~ChatNetwork() = default;
  virtual Expected<std::shared_ptr<network::pubsub::Subscription>> Subscribe(
      const std::string& topic) = 0;
  virtual void Publish(const std::string& topic, std::span<const uint8_t> data) = 0;
  virtual void Leave(const std::string& topic) = 0;
  // The base58 text of the node's peer ID.
  virtual std::string PeerID() const = 0;
};

// The overlay's Network as a ChatNetwork; *nw must outlive it.
std::unique_ptr<ChatNetwork> MeshOf(network::Network* nw);

class ChatServer {
 public:
  // *db must outlive the server; the wallet is not used by the chat rooms. The server's
  // context is a child of `ctx`, so cancelling `ctx` ends every reader.
  static std::unique_ptr<ChatServer> NewChatServer(const sync::Context& ctx,
                                                   std::unique_ptr<ChatNetwork> nw,
                                                   wallet::Wallet* w, database::Database* db);
  static std::unique_ptr<ChatServer> NewChatServer(const sync::Context& ctx, network::Network* nw,
                                                   wallet::Wallet* w, database::Database* db) {
    return NewChatServer(ctx, MeshOf(nw), w, db);
  }
  ~ChatServer();
  ChatServer(const ChatServer&) = delete;
  ChatServer& operator=(const ChatServer&) = delete;

  // Subscribes to the room (once; a second Join is a no-op) and starts its reader. Only a
  // failed subscription is an error; the room then has a buffer and no reader.
  Status Join(const std::string& channelID);
  void Leave(const std::string& channelID);
  // The rooms joined now, in no fixed order.
  std::vector<std::string> List();
  // Publishes a line; the room need not be joined. Fails only on a body over kMaxSentBody
  // bytes.
  Status SendChat(const std::string& channelID, const std::string& body);
  // The room's lines from the one with `startUUID` on (see ChatBuffer), or
  // ErrChannelNotExist for a room never joined.
  Expected<std::vector<ChatEntry>> GetChat(const std::string& channelID,
                                           const std::string& startUUID);
  Status SetNickName(const std::string& nickname);
  std::string Name();

  // Cancels the server's context and waits for every reader to end.
  void Stop();

 private:
  ChatServer(const sync::Context& ctx, std::unique_ptr<ChatNetwork> nw, database::Database* db);
  void readLoop(const sync::Context& ctx, std::string channelID,
                std::shared_ptr<network::pubsub::Subscription> sub);
  std::string nameLocked();

  DAO db_;
  std::mutex mu_;
  sync::Context ctx_;
  sync::CancelFunc cancel_;
  std::unique_ptr<ChatNetwork> nw_;
  std::map<std::string, ChatBuffer> channels_;
  std::map<std::string, std::function<void()>> subscriptions_;
  sync::TaskGroup readers_;
};

}  // namespace corvex::relay::chat
