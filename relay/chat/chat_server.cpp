/*
 * Runs chat rooms over a pubsub network. Join makes a room's buffer, subscribes to its topic and
 * starts a reader task, which blocks for messages, turns them into chat lines and files them in
 * the buffer that GetChat reads. SendChat publishes on the same topic and touches no buffer
 * itself. Readers need the server's mutex to file a line, so nothing may wait for a reader while
 * holding it.
 */
#include "relay/chat/chat_server.h"

#include <fmt/format.h>

#include <chrono>
#include <regex>

#include "relay/chat/chat_message.h"
#include "relay/chat/log.h"
#include "relay/common/proto/pb.h"
#include "relay/dozize/client/dozize.h"

namespace corvex::relay::chat {

const Error ErrChannelNotExist("Channel does not exist");
const Error ErrInvalidNickname(
    "Nickname must start with lower letter, contain only lower letters, numbers and underscore "
    "and between 3 and 20 characters long");
const Error ErrTextTooLong("Text cannot be longger than");

// The kind lets callers match with Is(ErrTextTooLong) whatever the limit, while the message
// carries the actual number.
Error TextTooLongError(size_t limit) {
  return Error::OfKind(ErrTextTooLong,
                       fmt::format("Text cannot be longger than {} characters", limit));
}

namespace {

class MeshNetwork final : public ChatNetwork {
 public:
  explicit MeshNetwork(network::Network* nw) : nw_(nw) {}
  Expected<std::shared_ptr<network::pubsub::Subscription>> Subscribe(
      const std::string& topic) override {
    return nw_->Subscribe(topic);
  }
  void Publish(const std::string& topic, std::span<const uint8_t> data) override {
    nw_->Publish(topic, data);
  }
  void Leave(const std::string& topic) override { nw_->Leave(topic); }
  std::string PeerID() const override { return nw_->ID().ToString(); }

 private:
  network::Network* nw_;
};

std::string Topic(const std::string& channelID) { return kTopicPrefix + channelID; }

}  // namespace

std::unique_ptr<ChatNetwork> MeshOf(network::Network* nw) {
  return std::make_unique<MeshNetwork>(nw);
}

std::unique_ptr<ChatServer> ChatServer::NewChatServer(const sync::Context& ctx,
                                                      std::unique_ptr<ChatNetwork> nw,
                                                      wallet::Wallet*, database::Database* db) {
  return std::unique_ptr<ChatServer>(new ChatServer(ctx, std::move(nw), db));
}

ChatServer::ChatServer(const sync::Context& ctx, std::unique_ptr<ChatNetwork> nw,
                       database::Database* db)
    : db_(db), nw_(std::move(nw)) {
  std::tie(ctx_, cancel_) = sync::WithCancel(ctx);
}

ChatServer::~ChatServer() { Stop(); }

// Cancelling first wakes readers blocked in Next; only then can Wait return. mu_ must not be held
// here, as a reader may need it to file its last line. The destructor relies on this wait, because
// readers use the server's members.
void ChatServer::Stop() {
  cancel_();
  readers_.RequestStop();
  readers_.Wait();
}

Status ChatServer::Join(const std::string& channelID) {
  std::lock_guard lock(mu_);
  Log().Debugf("Joining {}", channelID);
  // An existing buffer is kept, so a room joined again still has its old lines. It must exist
  // before the reader starts, and it stays if subscribing fails: GetChat then gives an empty list,
  // not ErrChannelNotExist.
  channels_.try_emplace(channelID);
  if (subscriptions_.count(channelID)) return {};
  auto sub = nw_->Subscribe(Topic(channelID));
  if (!sub) return Fail(sub.error());
  auto [rctx, rcancel] = sync::WithCancel(ctx_);
  // Everything needed to leave the room, kept as one function for Leave and for the failure path
  // below. Both call it with mu_ held, so it must not lock mu_ itself.
  subscriptions_[channelID] = [this, rcancel = rcancel, s = *sub, channelID] {
    rcancel();
    s->Cancel();
    nw_->Leave(Topic(channelID));
  };
  if (auto st =
          readers_.Go([this, rctx = rctx, channelID, s = *sub] { readLoop(rctx, channelID, s); });
      !st) {
    // No thread to read the channel: the join fails and leaves it again.
    auto leave = std::move(subscriptions_[channelID]);
    // The function was moved out first because erasing the entry destroys it.
    subscriptions_.erase(channelID);
    leave();
    return st;
  }
  return {};
}

void ChatServer::readLoop(const sync::Context& ctx, std::string channelID,
                          std::shared_ptr<network::pubsub::Subscription> sub) {
  const std::string topic = Topic(channelID);
  while (true) {
    // Blocks without mu_, so an idle room holds up no other call. Cancelling the subscription or
    // the context ends the wait.
    auto msg = sub->Next(ctx);
    if (!msg) {
      // Leaving the room and the node's end are the normal ends of the reader.
      if (msg.error().Is(network::pubsub::ErrSubscriptionCancelled) || ctx.Done()) {
        Log().Debugf("{}: Failed to get next message: {}", topic, msg.error());
      } else {
        Log().Errorf("{}: Failed to get next message: {}", topic, msg.error());
      }
      return;
    }
    auto line = ReadChatLine((**msg)->GetData(), common::WallTime::Now());
    if (!line) {
      if (line.error().Is(ErrLongMessage)) {
        Log().Errorf("{}: ignoring long message", topic);
      } else {
        Log().Errorf("Received invalid data: {}", line.error());
      }
      continue;
    }
    // Decoding is done by now, so the lock covers only the lookup and the Add. Leave does not
    // remove the buffer, so a line already read when the room is left is still filed.
    std::lock_guard lock(mu_);
    auto it = channels_.find(channelID);
    if (it == channels_.end()) {
      Log().Errorf("{}: Chat buffer is nil", channelID);
      continue;
    }
    it->second.Add(std::move(*line));
  }
}

// A room that is not joined is left alone. The call does not wait for the reader to finish, since
// that reader may itself be waiting for mu_.
void ChatServer::Leave(const std::string& channelID) {
  std::lock_guard lock(mu_);
  Log().Debugf("Leaving {}", channelID);
  auto it = subscriptions_.find(channelID);
  if (it == subscriptions_.end()) return;
  it->second();
  subscriptions_.erase(it);
}

std::vector<std::string> ChatServer::List() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, stop] : subscriptions_) out.push_back(id);
  return out;
}

Status ChatServer::SendChat(const std::string& channelID, const std::string& body) {
  // Counts bytes: 500 ASCII letters or 250 two-byte characters just fit, and one byte more is
  // refused before anything is published.
  if (body.size() > kMaxSentBody) return Fail(TextTooLongError(kMaxSentBody));
  common::proto::Chat m;
  m.uuid = dozize::client::NewSessionID();
  m.channel = channelID;
  // Name locks mu_, which is not recursive, so SendChat must not hold it here.
  m.from = Name();
  m.body = body;
  m.sentAt = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  auto bytes = m.Marshal();
  nw_->Publish(Topic(channelID), bytes);
  return {};
}

Expected<std::vector<ChatEntry>> ChatServer::GetChat(const std::string& channelID,
                                                     const std::string& startUUID) {
  std::lock_guard lock(mu_);
  auto it = channels_.find(channelID);
  if (it == channels_.end()) return Fail(ErrChannelNotExist);
  // The lines are copied out under the lock, so the caller's list is unaffected by later messages.
  return it->second.Entries(startUUID);
}

Status ChatServer::SetNickName(const std::string& nickname) {
  // Compiled once, on first use. The whole name must match: "al" is too short, "al_1" passes, and
  // a refused name leaves the stored one unchanged.
  static const std::regex rule(NickNameRegex);
  std::lock_guard lock(mu_);
  if (!std::regex_match(nickname, rule)) return Fail(ErrInvalidNickname);
  db_.SaveNickname(nickname);
  return {};
}

std::string ChatServer::Name() {
  std::lock_guard lock(mu_);
  return nameLocked();
}

// The caller must hold mu_. A failed read and an empty stored nickname both fall back to the peer
// ID alone; otherwise "nick" gives "nick." followed by the ID.
std::string ChatServer::nameLocked() {
  std::string nick;
  if (auto n = db_.GetNickname()) {
    nick = std::move(*n);
  } else {
    Log().Info("Failed to get nickname: ", n.error());
  }
  std::string id = nw_->PeerID();
  return nick.empty() ? id : nick + "." + id;
}

}  // namespace corvex::relay::chat
