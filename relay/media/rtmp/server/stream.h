// Stream: one stream key of the RTMP server: at most one reader (the publisher), the
// writers its packets fan out to, and the cache that a writer joining late is sent first.
//
// The stream task (started by AddReader) reads the reader, files each packet in the cache
// and hands every writer its own copy of the record (the payload is shared). A new writer
// gets the cache instead of the packet at hand (the cache already holds it when it is
// cacheable). A writer whose write fails is removed, not closed. When the reader fails or
// the stream is stopped, the writers of the node itself (Info().Inter) are closed with
// "closed" and removed; other writers stay.
//
// A writer leaves the writer map exactly once, and only whoever takes it out closes it, so
// a writer that the sweep and the end of the stream task both reach is closed once. A
// writer of the node itself added after its publisher's task has ended is closed at once
// instead of being filed with nobody to feed or close it.
//
// Thread safety: every method may be called from any task. The writer map and the reader
// are guarded by the stream's lock; each walk works on a snapshot, so writers may come
// and go while a packet is fanned out. `init` of an entry is written by the stream task.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sync/task_group.h"
#include "relay/media/av/info.h"
#include "relay/media/av/rw.h"
#include "relay/media/rtmp/cache/cache.h"

namespace corvex::relay::media::rtmp::server {

// The UID of a stream without a reader.
inline const std::string EmptyID;

class PackWriterCloser {
 public:
  explicit PackWriterCloser(std::shared_ptr<av::WriteCloser> w) : w_(std::move(w)) {}
  const std::shared_ptr<av::WriteCloser>& GetWriter() const { return w_; }
  bool init() const { return init_.load(); }
  void set_init() { init_.store(true); }

 private:
  std::atomic<bool> init_{false};  // the writer has been sent the cache
  std::shared_ptr<av::WriteCloser> w_;
};

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  using Writers = std::map<std::string, std::shared_ptr<PackWriterCloser>>;

  // Stream tasks run on *tasks, which must outlive the stream's tasks.
  static std::shared_ptr<Stream> NewStream(sync::TaskGroup* tasks, av::Info info = {});
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The reader becomes the stream's reader and a stream task starts for it.
  void AddReader(std::shared_ptr<av::ReadCloser> r);
  // Files the writer (not yet sent the cache) under its Info().UID.
  void AddWriter(std::shared_ptr<av::WriteCloser> w);
  // Closes the reader with "stop old" when the task runs, and ends the task.
  void TransStop();
  // 1 for a started, live reader (a started reader that is not alive is closed with "read
  // timeout") plus the writers kept; while started, a writer that is not alive is removed
  // and closed with "write timeout".
  int CheckAlive();
  // Moves every writer to dest, recalculating its base timestamp.
  void Copy(Stream& dest);
  // The reader's UID, or EmptyID.
  std::string ID() const;

  std::shared_ptr<av::ReadCloser> GetReader() const;
  Writers GetWs() const;  // a snapshot
  av::Info info() const;
  bool isStart() const { return isStart_.load(); }
  const cache::Cache& cache() const { return cache_; }  // for the stream task and tests

 private:
  Stream(sync::TaskGroup* tasks, av::Info info) : tasks_(tasks), info_(std::move(info)) {}

  void TransStart(std::shared_ptr<av::ReadCloser> r, uint64_t generation);
  void closeInter(uint64_t generation);
  // Takes the entry out of the map when it is still filed there; true when this call did.
  bool RemoveWriter(const std::string& uid, const std::shared_ptr<PackWriterCloser>& e);

  sync::TaskGroup* tasks_;
  mutable std::mutex mu_;
  std::atomic<bool> isStart_{false};
  uint64_t generation_ = 0;  // bumped per reader, so that an old task never ends a new one
  cache::Cache cache_;       // the stream task's alone
  std::shared_ptr<av::ReadCloser> r_;
  Writers ws_;
  av::Info info_;
};

}  // namespace corvex::relay::media::rtmp::server
