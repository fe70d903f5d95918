// The contracts between the RTMP server and its packet sources and sinks.
//
// A ReadCloser is a publisher's packet source; a WriteCloser is one sink of a
// published stream (a player, the HLS segmenter); a Handler takes new readers and
// writers. Implementations state their own thread contracts.
#pragma once

#include <memory>

#include "platform/error/error.h"
#include "relay/media/av/info.h"
#include "relay/media/av/packet.h"

namespace corvex::relay::media::av {

class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  virtual bool Alive() = 0;
  virtual void Close(const Error& err) = 0;
  virtual av::Info Info() = 0;
  // Fills the caller's packet.
  virtual Status Read(Packet& p) = 0;
};

class WriteCloser {
 public:
  virtual ~WriteCloser() = default;
  virtual bool Alive() = 0;
  virtual void CalcBaseTimestamp() = 0;
  virtual void Close(const Error& err) = 0;
  virtual av::Info Info() = 0;
  virtual Status Write(const Packet& p) = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void HandleReader(std::shared_ptr<ReadCloser> r) = 0;
  virtual void HandleWriter(std::shared_ptr<WriteCloser> w) = 0;
};

}  // namespace corvex::relay::media::av
