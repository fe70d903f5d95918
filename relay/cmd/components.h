// The parts of the relay node that the start command builds through one call each, so
// that each can be put in place or replaced without touching the start-up order
// (start.h):
//
//   NewChatRooms        step 10, the chat rooms the API's chat methods reach
//   NewMetricsReporter  step 13, the metrics reporter; kept alive for the process's life
//   StartAPI            step 15, the HTTP server with the JSON-RPC API; serves in the
//                       background
//
// NetworkLive makes the overlay's Network serve the media path's live calls.
//
// Thread safety: the factories run on the start-up thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "chain/store/database/database.h"
#include "chain/wallet/wallet.h"
#include "platform/sync/context.h"
#include "relay/api/chat_rooms.h"
#include "relay/media/live_network.h"
#include "relay/media/media_server.h"
#include "relay/network/network.h"

namespace corvex::relay::cmd {

class NetworkLive final : public media::LiveNetwork {
 public:
  // *nw must outlive this object.
  explicit NetworkLive(network::Network* nw) : nw_(nw) {}
  void LivePublish(const std::string& topic, std::span<const uint8_t> data) override {
    nw_->LivePublish(topic, data);
  }
  void LivePublish(const std::string& topic, std::vector<uint8_t>&& data) override {
    nw_->LivePublish(topic, std::move(data));
  }
  Expected<std::shared_ptr<network::pubsub::Subscription>> RevaDidscribe(
      const std::string& topic) override {
    return nw_->RevaDidscribe(topic);
  }
  void LiveLeave(const std::string& topic) override { nw_->LiveLeave(topic); }

 private:
  network::Network* nw_;
};

// The chat rooms over the overlay's mesh topics (the API's chat methods fail with
// api::ErrNoChat where a node is given none).
std::shared_ptr<api::ChatRooms> NewChatRooms(const sync::Context& root,
                                             std::shared_ptr<network::Network> nw,
                                             wallet::Wallet* w, database::Database* db);

// The metrics reporter for the node; its handlers are on event::Service() when this
// returns. An opaque handle that keeps the reporter alive.
std::shared_ptr<void> NewMetricsReporter(const std::string& networkID, const std::string& streamID,
                                         std::shared_ptr<network::Network> nw);

// What the API serves.
struct ApiParts {
  api::ChatRooms* cs = nullptr;  // may be null
  media::MediaServer* ms = nullptr;
  database::Database* db = nullptr;
  wallet::Wallet* w = nullptr;
};

// The running HTTP server of the API; it serves until the process ends.
class ApiServer {
 public:
  virtual ~ApiServer() = default;
  // The port it listens on.
  virtual uint16_t port() const = 0;
};

// Listens on `http.listen_address` and serves in the background; a listen failure is
// logged at fatal level and ends the process. The parts must outlive the server.
std::unique_ptr<ApiServer> StartAPI(const sync::Context& root, const ApiParts& parts);

}  // namespace corvex::relay::cmd
