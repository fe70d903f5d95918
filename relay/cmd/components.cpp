#include "relay/cmd/components.h"

#include "relay/chat/chat_json.h"
#include "relay/chat/chat_server.h"
#include "relay/metrics/client/metrics.h"

namespace corvex::relay::cmd {

namespace {

// The chat server as the API's chat rooms.
class ChatRoomsOfServer final : public api::ChatRooms {
 public:
  ChatRoomsOfServer(std::shared_ptr<network::Network> nw, std::unique_ptr<chat::ChatServer> cs)
      : nw_(std::move(nw)), cs_(std::move(cs)) {}
  Status Join(const std::string& channelID) override { return cs_->Join(channelID); }
  void Leave(const std::string& channelID) override { cs_->Leave(channelID); }
  std::vector<std::string> List() override { return cs_->List(); }
  Expected<nlohmann::json> GetChat(const std::string& channelID,
                                   const std::string& start) override {
    auto entries = cs_->GetChat(channelID, start);
    if (!entries) return Fail(entries.error());
    return chat::EntriesJSON(*entries);
  }
  Status SendChat(const std::string& channelID, const std::string& body) override {
    return cs_->SendChat(channelID, body);
  }
  Status SetNickName(const std::string& nickname) override { return cs_->SetNickName(nickname); }
  std::string Name() override { return cs_->Name(); }

 private:
  std::shared_ptr<network::Network> nw_;  // kept alive while the rooms use it
  std::unique_ptr<chat::ChatServer> cs_;
};

}  // namespace

std::shared_ptr<api::ChatRooms> NewChatRooms(const sync::Context& root,
                                             std::shared_ptr<network::Network> nw,
                                             wallet::Wallet* w, database::Database* db) {
  auto cs = chat::ChatServer::NewChatServer(root, nw.get(), w, db);
  return std::make_shared<ChatRoomsOfServer>(std::move(nw), std::move(cs));
}

std::shared_ptr<void> NewMetricsReporter(const std::string& networkID, const std::string& streamID,
                                         std::shared_ptr<network::Network> nw) {
  return metrics::client::NewMetrics(networkID, streamID, std::move(nw));
}

}  // namespace corvex::relay::cmd
