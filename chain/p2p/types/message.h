// Message: one channel message between a peer's connection and the handler of its
// channel.
//
// On receipt the connection fills all three fields, Content being the object that the
// channel's handler decoded (MessageHandler::ParseMessage). On sending only ChannelID
// and Content are read, Content being the object that the channel's handler is to
// encode (MessageHandler::EncodeMessage).
//
// Thread safety: a plain value. Content is shared by copies of the message, so what it
// holds must not be changed once the message is handed on.
#pragma once

#include <any>
#include <string>

#include "chain/common/channel_id.h"

namespace corvex::p2p::types {

struct Message {
  // The peer's ID: the EIP-55 text ("0x" and 40 mixed-case hex digits) of the address
  // of its secp256k1 public key.
  std::string PeerID;
  common::ChannelIDEnum ChannelID = common::ChannelIDInvalid;
  std::any Content;
};

}  // namespace corvex::p2p::types
