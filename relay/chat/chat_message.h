// ReadChatLine: one received pubsub message as a room's chat line. The message must decode
// as `Chat`, every text in it must be UTF-8 (ErrNotUtf8) and its body may hold at most
// kMaxReceivedBody bytes (ErrLongMessage); otherwise the line is the message's fields, with
// `SentAt` from its Unix seconds in the local zone and `ReceivedAt` = now.
//
// Thread safety: a pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/error/error.h"
#include "relay/chat/chat_buffer.h"

namespace corvex::relay::chat {

inline constexpr size_t kMaxReceivedBody = 8192;

extern const Error ErrNotUtf8;      // "text is not UTF-8"
extern const Error ErrLongMessage;  // "message body too long"

Expected<ChatEntry> ReadChatLine(std::span<const uint8_t> data, common::WallTime now);

}  // namespace corvex::relay::chat
