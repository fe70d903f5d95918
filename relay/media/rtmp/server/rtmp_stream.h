// RtmpStream: the RTMP server's registry of streams by key, and the Handler through which
// readers and writers are attached to them.
//
// A sweep task checks every stream every 5 seconds (a fresh wait each time) and removes
// the streams whose CheckAlive gives 0, which also closes a publisher silent for 10 s and
// the writers that were not fed meanwhile.
//
// Attaching a reader or writer and the sweep's check-and-remove of one stream hold the
// registry lock, so the sweep never removes a stream that has just been given a reader.
// The destructor (the end of the process, or of a test) closes every reader and writer
// and waits for the stream and sweep tasks.
//
// Thread safety: every method may be called from any task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/sync/task_group.h"
#include "relay/media/av/rw.h"
#include "relay/media/rtmp/server/stream.h"

namespace corvex::relay::media::rtmp::server {

inline constexpr auto kSweepInterval = std::chrono::seconds(5);

class RtmpStream final : public av::Handler {
 public:
  // An empty registry; starts its sweep task.
  static std::shared_ptr<RtmpStream> NewRtmpStream();
  ~RtmpStream() override;
  RtmpStream(const RtmpStream&) = delete;
  RtmpStream& operator=(const RtmpStream&) = delete;

  void HandleReader(std::shared_ptr<av::ReadCloser> r) override;
  void HandleWriter(std::shared_ptr<av::WriteCloser> w) override;
  // A snapshot of the registry.
  std::map<std::string, std::shared_ptr<Stream>> GetStreams() const;

 private:
  RtmpStream() = default;
  void Sweep(std::stop_token stop);
  void CheckAll();

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Stream>> streams_;
  std::condition_variable_any wake_;
  sync::TaskGroup sweepTask_;
  sync::TaskGroup streamTasks_;
};

}  // namespace corvex::relay::media::rtmp::server
