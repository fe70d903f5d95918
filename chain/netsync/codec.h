// The sync message codec: a message's wire form is the RLP of its one-byte message ID
// (0 is the empty string 0x80; 1, 2 and 3 are the single bytes 0x01 to 0x03) directly
// followed by the RLP of the record (sync_message.h). No outer list holds the two.
//
//   DataResponse{ChannelID 12, Payload AA BB CC}  ->  03 C5 0C 83 AA BB CC
//
// Decoding takes the ID from the first byte alone, then exactly one RLP value of the
// record's kind from the rest: bytes left over after it are an error. Every failure is
// an error value; nothing is logged.
//
// Thread safety: pure functions.
#pragma once

#include <any>
#include <cstdint>
#include <span>

#include "chain/common/bytes.h"
#include "chain/netsync/types/sync_message.h"
#include "platform/error/error.h"

namespace corvex::netsync {

extern const Error ErrUnsupportedMessageType;  // "Unsupported message type"
extern const Error ErrInvalidMessageSize;      // "Invalid message size": fewer than 2 bytes
// The kind of "Unknown message ID: <n>", n in decimal.
extern const Error ErrUnknownMessageID;

// The wire form of one message. `message` holds one of the four records by value, or a
// SyncMessage (as DecodeMessage gives it); anything else (a Block, say) gives
// ErrUnsupportedMessageType.
Expected<common::Bytes> EncodeMessage(const std::any& message);

// The message that `raw` holds. A decoding error of the ID byte or of the record is the
// RLP codec's error, unchanged.
Expected<SyncMessage> DecodeMessage(std::span<const uint8_t> raw);

}  // namespace corvex::netsync
