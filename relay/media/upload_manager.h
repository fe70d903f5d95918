// UploadManager: the publishing side of the media server. It owns the RTMP ingest server
// (named after the node's stream ID), turns each finished segment of the node's own
// broadcast into slices on the node's live topic followed by the stored stream
// description, raises the publish events, keeps the `Publish` part of the node's status,
// and stores the own stream description.
//
//   Start            when `rtmp.enabled`, starts the RTMP task: listens on
//                    `rtmp.listen_address` (a failure there is fatal) and serves RTMP
//                    until accepting fails
//   accepted hook    publishing; EventPublishStart with the stored description (empty
//                    unless its name or one of its descriptions is set)
//   closed hook      not publishing; EventPublishEnd (runs with the RTMP server's lock
//                    held: its handlers must not call into the RTMP server)
//   onNewTS          slices of at most kSliceSize bytes, each published as a
//                    StreamMessage, whatever the segment's length, and then
//                    EventPublishNewSegment (neither, with an error line, for a segment
//                    whose length a slice cannot announce in 32 bits); then the
//                    description as a StreamMessage and EventPublishInfoUpdate
//
// Thread safety: every method may be called from any thread. The lock is held only while
// the description is stored; `publishing` is an atomic flag. The hooks run on the RTMP
// server's tasks. The destructor closes the RTMP listener and waits for the RTMP task.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/config/reader.h"
#include "platform/error/error.h"
#include "platform/net/endpoint.h"
#include "platform/net/tcp.h"
#include "platform/sync/task_group.h"
#include "relay/common/proto/pb.h"
#include "relay/media/hls/source.h"
#include "relay/media/rtmp/server/server.h"

namespace corvex::relay::media {

class MediaServer;

// "host:port" as the RTMP listener binds it; an empty host is every IPv4 address and
// "localhost" the loopback one.
Expected<net::Endpoint> ParseListenAddress(const std::string& addr);

class UploadManager {
 public:
  // *ms must outlive the upload manager; *config too (null: config::Global()).
  explicit UploadManager(MediaServer* ms, config::Reader* config = nullptr);
  ~UploadManager();
  UploadManager(const UploadManager&) = delete;
  UploadManager& operator=(const UploadManager&) = delete;

  void Start();
  void Stop() {}
  void Wait() {}
  // Stores the description as a whole; the store's error when the write fails.
  Status SetStreamInfo(const common::proto::StreamInfo& info);
  std::string GetStreamID();

  bool Publishing() const { return publishing_.load(); }
  void SetPublishing(bool on) { publishing_.store(on); }

  // The address the RTMP listener is bound to, once it listens.
  std::optional<net::Endpoint> RtmpAddr() const;
  rtmp::server::Server& rtmpServer() { return *rtmpServer_; }

 private:
  void runRtmpServer();
  void onAccepted();
  void onClosed();
  void onNewTS(hls::TSItem item);

  std::mutex mu_;
  MediaServer* ms_;
  config::Reader* config_;
  std::atomic<bool> publishing_{false};
  std::unique_ptr<rtmp::server::Server> rtmpServer_;
  mutable std::mutex listenerMu_;
  std::unique_ptr<net::TcpListener> listener_;
  bool stopping_ = false;  // guarded by listenerMu_
  // Memory for the next slice's encoding, made ready after each segment (the segmenter's
  // task alone).
  static constexpr size_t kSliceRoom = 256 * 1024;
  std::vector<uint8_t> sliceRoom_;
  sync::TaskGroup rtmpTask_;
};

}  // namespace corvex::relay::media
