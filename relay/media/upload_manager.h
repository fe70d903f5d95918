// UploadManager: the publishing side of the media server. Here: the store of the own
// stream description, and whether a broadcaster is publishing to the node now.
//
// Thread safety: every method may be called from any thread. The lock is held only while
// the description is stored; `publishing` is an atomic flag.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "platform/error/error.h"
#include "relay/common/proto/pb.h"

namespace corvex::relay::media {

class MediaServer;

class UploadManager {
 public:
  // *ms must outlive the upload manager.
  explicit UploadManager(MediaServer* ms) : ms_(ms) {}
  UploadManager(const UploadManager&) = delete;
  UploadManager& operator=(const UploadManager&) = delete;

  void Start() {}
  void Stop() {}
  void Wait() {}
  // Stores the description as a whole; the store's error when the write fails.
  Status SetStreamInfo(const common::proto::StreamInfo& info);
  std::string GetStreamID();

  bool Publishing() const { return publishing_.load(); }
  void SetPublishing(bool on) { publishing_.store(on); }

 private:
  std::mutex mu_;
  MediaServer* ms_;
  std::atomic<bool> publishing_{false};
};

}  // namespace corvex::relay::media
