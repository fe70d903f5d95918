// The chat lines as the JSON-RPC API shows them: an array of objects with the members
// "From", "ChannelID", "Body", "ReceivedAt", "SentAt" and "UUID", the times in RFC 3339
// with as many fraction digits as they need, in the local zone.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "relay/chat/chat_buffer.h"

namespace corvex::relay::chat {

nlohmann::json EntriesJSON(const std::vector<ChatEntry>& entries);

}  // namespace corvex::relay::chat
