// The drop pass of the segmenter's packet queue.
//
// When the sending task falls behind (a slow segment hand-over, a busy machine), the
// writing side sheds load without ever blocking the RTMP reader: it examines up to 428
// packets from the head of the queue, drops inter frames and data messages and moves
// audio, key frames and sequence headers to the tail, so that what survives is still
// decodable. Audio is dropped as well once the queue holds more than 510 packets, and a
// further packet is dropped after each video packet while it holds more than 502.
//
// Thread safety: called by the single writing task while the sending task may take
// packets from the head at the same time; the queue is thread-safe.
#pragma once

#include "platform/sync/chan.h"
#include "relay/media/av/info.h"
#include "relay/media/av/packet.h"
#include "relay/media/log/log.h"

namespace corvex::relay::media::hls {

inline constexpr size_t kPacketQueueSize = 512;
inline constexpr size_t kDropTrigger = 487;  // more queued than this runs the pass
inline constexpr int kDropExamine = 428;

void DropPass(sync::Chan<av::Packet>& queue, const av::Info& info, const log::Sink& log);

}  // namespace corvex::relay::media::hls
