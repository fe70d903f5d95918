// Packet: one RTMP media message on its way from the RTMP reader to the writers of a
// stream, and the packet-header contracts that a demuxer fills in.
//
// A Packet is a small value: copying it copies the record (flags, timestamps, header
// reference, view) but shares the body bytes. The RTMP fan-out hands each writer its
// own copy; a writer narrows or replaces only its copy's view.
//
// Thread safety: a Packet is written by one task at a time. Headers are immutable once
// attached, so copies on several tasks may share one.
#pragma once

#include <cstdint>
#include <memory>

#include "relay/media/av/bytes.h"

namespace corvex::relay::media::av {

class AudioPacketHeader;
class VideoPacketHeader;

// Any packet header. AsAudio and AsVideo answer what a dynamic_cast to either would, at
// the cost of a virtual call: each packet is asked several times on its way through.
class PacketHeader {
 public:
  virtual ~PacketHeader() = default;
  virtual const AudioPacketHeader* AsAudio() const { return nullptr; }
  virtual const VideoPacketHeader* AsVideo() const { return nullptr; }
};

class AudioPacketHeader : public virtual PacketHeader {
 public:
  const AudioPacketHeader* AsAudio() const final { return this; }
  virtual uint8_t AACPacketType() const = 0;
  virtual uint8_t SoundFormat() const = 0;
};

class VideoPacketHeader : public virtual PacketHeader {
 public:
  const VideoPacketHeader* AsVideo() const final { return this; }
  virtual uint8_t CodecID() const = 0;
  virtual int32_t CompositionTime() const = 0;  // milliseconds
  virtual bool IsKeyFrame() const = 0;
  virtual bool IsSeq() const = 0;
};

struct Packet {
  bool IsAudio = false;                        // RTMP message type 8
  bool IsVideo = false;                        // RTMP message type 9
  bool IsMetadata = false;                     // RTMP message type 15 or 18
  uint32_t TimeStamp = 0;                      // milliseconds
  uint32_t StreamID = 0;                       // RTMP message stream ID
  std::shared_ptr<const PacketHeader> Header;  // null until a demuxer has run
  SharedBytes Data;

  const AudioPacketHeader* AudioHeader() const { return Header ? Header->AsAudio() : nullptr; }
  const VideoPacketHeader* VideoHeader() const { return Header ? Header->AsVideo() : nullptr; }
};

}  // namespace corvex::relay::media::av
