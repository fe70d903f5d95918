// ChunkStream: the state of one RTMP chunk stream and the message it carries.
//
// Header fields keep their values after a message completes, because the next header of
// format 1, 2 or 3 on the same chunk stream only carries what changed.
#pragma once

#include <cstdint>

#include "relay/media/rtmp/pool.h"

namespace corvex::relay::media::rtmp {

// Message type ids.
inline constexpr uint32_t kMsgSetChunkSize = 1;
inline constexpr uint32_t kMsgAbort = 2;
inline constexpr uint32_t kMsgAck = 3;
inline constexpr uint32_t kMsgUserControl = 4;
inline constexpr uint32_t kMsgWindowAckSize = 5;
inline constexpr uint32_t kMsgSetPeerBandwidth = 6;
inline constexpr uint32_t kMsgAudio = 8;
inline constexpr uint32_t kMsgVideo = 9;
inline constexpr uint32_t kMsgDataAmf3 = 15;
inline constexpr uint32_t kMsgCommandAmf3 = 17;
inline constexpr uint32_t kMsgDataAmf0 = 18;
inline constexpr uint32_t kMsgCommandAmf0 = 20;

struct ChunkStream {
  uint32_t Format = 0;     // format of the last header read; writing ignores it (format 0)
  uint32_t CSID = 0;       // chunk stream id
  uint32_t Timestamp = 0;  // milliseconds, absolute or accumulated from deltas
  uint32_t Length = 0;     // message length in bytes
  uint32_t TypeID = 0;     // message type id
  uint32_t StreamID = 0;   // message stream id
  uint32_t timeDelta = 0;  // last delta read (formats 1 and 2)
  bool extendedTimestamp = false;  // the last message header carried an extended timestamp
  uint32_t index = 0;      // payload bytes received so far
  uint32_t remain = 0;     // payload bytes still to come
  bool got = false;        // the message is complete
  uint32_t headerFormat = 0;  // format of the chunk header being read
  Payload Data;            // the payload, Length bytes
};

}  // namespace corvex::relay::media::rtmp
