/*
 * Both factories ignore their arguments and return null, so a node built with them has no chat
 * rooms and no metrics reporter; ApiParts allows the null chat rooms.
 */
#include "relay/cmd/components.h"

namespace corvex::relay::cmd {

std::shared_ptr<api::ChatRooms> NewChatRooms(const sync::Context& root,
                                             std::shared_ptr<network::Network> nw,
                                             wallet::Wallet* w, database::Database* db) {
  return nullptr;
}

std::shared_ptr<void> NewMetricsReporter(const std::string& networkID, const std::string& streamID,
                                         std::shared_ptr<network::Network> nw) {
  return nullptr;
}

}  // namespace corvex::relay::cmd
