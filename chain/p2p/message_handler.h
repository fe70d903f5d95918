// MessageHandler: a component that serves one or more channels of the peer-to-peer
// layer (the sync manager for the chain channels, peer discovery for channel 8, the NAT
// manager for channel 11).
//
// A connection calls a handler from two kinds of thread: EncodeMessage on whichever
// thread queues a message for sending, ParseMessage and then HandleMessage on its own
// receive thread. An implementation must therefore be safe to call from several threads
// at once, and HandleMessage must not block for long: while it runs, that connection
// reads nothing (the sync manager only queues what it receives).
#pragma once

#include <any>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "chain/common/bytes.h"
#include "chain/common/channel_id.h"
#include "chain/p2p/types/message.h"
#include "platform/error/error.h"

namespace corvex::p2p {

class MessageHandler {
 public:
  virtual ~MessageHandler() = default;

  // The bytes of one channel message for `message`, a Message's Content. An error drops
  // the message.
  virtual Expected<common::Bytes> EncodeMessage(const std::any& message) = 0;
  // The channels this handler serves.
  virtual std::vector<common::ChannelIDEnum> GetChannelIDs() = 0;
  // Acts on one decoded message. The connection logs an error and does nothing else.
  virtual Status HandleMessage(const types::Message& message) = 0;
  // Decodes one complete channel message from a peer: the result carries the same peer
  // ID and channel, and the decoded object as Content. An error drops the message.
  // rawMessageBytes lies in a buffer that the connection reuses for its next message:
  // a handler that keeps bytes copies them.
  virtual Expected<types::Message> ParseMessage(const std::string& peerID,
                                                common::ChannelIDEnum channelID,
                                                std::span<const uint8_t> rawMessageBytes) = 0;
};

}  // namespace corvex::p2p
