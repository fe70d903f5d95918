// Demuxer: attaches the parsed FLV tag header to a packet. Stateless.
//
// Demux narrows the packet's view past the header (the body bytes are shared with
// other packet records and never changed); DemuxH only attaches the header.
//
// Thread safety: stateless; the packet passed in must not be used by another task.
#pragma once

#include "platform/error/error.h"
#include "relay/media/av/packet.h"

namespace corvex::relay::media::flv {

// "avc end sequence": Demux of an AVC end-of-sequence key frame (bytes 0x17 0x02).
extern const Error ErrAvcEndSEQ;

class Demuxer {
 public:
  // On error the packet is left untouched.
  Status Demux(av::Packet& p) const;
  Status DemuxH(av::Packet& p) const;
};

}  // namespace corvex::relay::media::flv
