/*
 * Turns chat lines into a JSON array, keeping their order. It starts from an explicit array
 * because a default JSON value would print an empty list as null.
 */
#include "relay/chat/chat_json.h"

namespace corvex::relay::chat {

nlohmann::json EntriesJSON(const std::vector<ChatEntry>& entries) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : entries) {
    out.push_back({{"From", e.From},
                   {"ChannelID", e.ChannelID},
                   {"Body", e.Body},
                   {"ReceivedAt", e.ReceivedAt.RFC3339Nano()},
                   {"SentAt", e.SentAt.RFC3339Nano()},
                   {"UUID", e.UUID}});
  }
  return out;
}

}  // namespace corvex::relay::chat
