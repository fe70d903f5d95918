// SendBuffer: the send side of a long-lived channel stream. Write queues whole messages;
// the buffer's send thread cuts each into chunks (chunker.h) and writes them to the raw
// stream in batches, under a rate limit.
//
// Life cycle: made stopped; Start runs the send thread; Stop (once, from any thread, the
// send thread included) ends it for good and closes the queue; Wait joins the thread.
// Stop does not close the raw stream: its owner does that, which is also what ends a
// write that blocks on it.
//
// A failed batch abandons the rest of its message, so the next message starts at seqID 0
// from its first byte; the third failed batch in a row ends the send thread.
//
// Thread safety: Write, GetSize, IsEmpty, CanInsert and Stop may be called from any
// thread. The send thread is the only writer of the raw stream. The raw stream is shared
// with the owner and must stay open to writes only from here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "chain/p2p/connection/flowrate/flowrate.h"
#include "chain/p2pl/common/common.h"
#include "chain/p2pl/transport/buffer/chunker.h"
#include "platform/sync/chan.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"

namespace corvex::p2pl::transport::buffer {

struct SendBufferConfig {
  int64_t SendRate = 0;                 // bytes per second the send monitor allows
  int queueCapacity = 1;                // whole messages that may wait
  std::chrono::nanoseconds timeOut{0};  // how long Write waits for room
  int64_t ChunkBatchSize = 10;          // chunks written between two rate-limit waits
};

// Failed batches in a row that end the send thread.
inline constexpr int kMaxErrorInARow = 3;

class SendBuffer {
 public:
  SendBuffer(SendBufferConfig config, std::shared_ptr<common::ReadWriteCloser> rawStream,
             common::ErrorHandler onError);
  ~SendBuffer();
  SendBuffer(const SendBuffer&) = delete;
  SendBuffer& operator=(const SendBuffer&) = delete;

  bool Start(const sync::Context& ctx);
  void Stop();
  void Wait();

  // Queues one message, waiting up to timeOut for room: whether it was queued. False at
  // once when the buffer is stopped.
  bool Write(std::vector<uint8_t> bytes);

  // Messages queued or in progress.
  int GetSize() const { return queueSize_.load(); }
  bool IsEmpty() const { return GetSize() == 0; }
  bool CanInsert() const { return GetSize() < config_.queueCapacity; }

 private:
  enum class BatchResult { kNothingLeft, kMoreToSend, kFailed };

  void Run();
  // Writes up to ChunkBatchSize chunks; adds the bytes written to *written.
  BatchResult WriteBatch(int64_t* written);

  const SendBufferConfig config_;
  std::shared_ptr<common::ReadWriteCloser> rawStream_;
  common::ErrorHandler onError_;
  p2p::connection::flowrate::Monitor sendMonitor_;
  sync::Chan<std::vector<uint8_t>> queue_;
  std::atomic<int> queueSize_{0};

  // Send thread only.
  Chunker chunker_;
  int errorCount_ = 0;

  std::mutex ctxMu_;  // guards ctx_ and cancel_ against Start
  sync::Context ctx_;
  sync::CancelFunc cancel_;
  std::atomic<bool> stopped_{true};
  std::atomic<bool> stopCalled_{false};

  sync::TaskGroup tasks_;  // last: joined first on destruction
};

}  // namespace corvex::p2pl::transport::buffer
