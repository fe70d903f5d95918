// ChatRooms: what the API's chat methods need of the node's chat server. The chat server
// serves as one through a thin adapter, so the API does not depend on how the rooms are
// kept.
//
//   Join(room)            subscribes to the room; the subscription's failure, if any
//   Leave(room)           unsubscribes; leaving a room not joined does nothing
//   List()                the rooms joined now, in no fixed order
//   GetChat(room, start)  the room's entries from the one whose UUID is `start` on,
//                         oldest first, as a JSON array of objects with the members
//                         "From", "ChannelID", "Body", "ReceivedAt", "SentAt", "UUID";
//                         "Channel does not exist" for a room never joined
//   SendChat(room, body)  publishes the body to the room
//   SetNickName(name)     checks and stores the nickname
//   Name()                the chat name: nickname "." peer ID, or the peer ID alone
//
// Thread safety: every call may come from any thread, many at once.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/error/error.h"

namespace corvex::relay::api {

class ChatRooms {
 public:
  virtual ~ChatRooms() = default;
  virtual Status Join(const std::string& channelID) = 0;
  virtual void Leave(const std::string& channelID) = 0;
  virtual std::vector<std::string> List() = 0;
  virtual Expected<nlohmann::json> GetChat(const std::string& channelID,
                                           const std::string& start) = 0;
  virtual Status SendChat(const std::string& channelID, const std::string& body) = 0;
  virtual Status SetNickName(const std::string& nickname) = 0;
  virtual std::string Name() = 0;
};

}  // namespace corvex::relay::api
