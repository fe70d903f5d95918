// Packet: the unit a connection puts on the wire, one slice of one channel message.
//
// RLP form: the list [ChannelID as an integer, Bytes as a string, IsEOF as an integer,
// SeqID as an integer]. Each packet fills one encrypted frame (frame.h). A ping is
//   C4 09 00 01 80   (channel 9, the byte 0x00, IsEOF 1, SeqID 0)
// and a pong the same with the byte 0x01: C4 09 01 01 80.
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chain/common/bytes.h"
#include "chain/common/channel_id.h"
#include "chain/rlp/rlp.h"

namespace corvex::p2p::connection {

// The most message bytes one packet carries.
inline constexpr size_t maxPayloadSize = 1024;
// What the packet's other fields add, at most, to its payload.
inline constexpr size_t maxAdditionalDataSize = 10;
// The flow limits ask for this much per packet step.
inline constexpr int64_t maxPacketTotalSize = maxPayloadSize + maxAdditionalDataSize;
// The longest RLP a packet can have: a list header of 3 bytes around a channel of up to 2,
// a full payload with its 3-byte string header, an IsEOF of up to 2 and a SeqID of up to
// 9. No sender puts more into a frame, so a connection reads no larger frame.
inline constexpr size_t maxPacketFrameSize = 3 + 2 + 3 + maxPayloadSize + 2 + 9;

struct Packet {
  common::ChannelIDEnum ChannelID = common::ChannelIDInvalid;
  common::Bytes Bytes;
  uint8_t IsEOF = 0;
  uint64_t SeqID = 0;

  // "Packet{<channel>:<bytes> T:<IsEOF>}", each in upper-case hex, for log lines.
  std::string String() const;
  friend bool operator==(const Packet&, const Packet&) = default;
};
CORVEX_RLP_RECORD(Packet, "connection.Packet", ChannelID, Bytes, IsEOF, SeqID);

}  // namespace corvex::p2p::connection
