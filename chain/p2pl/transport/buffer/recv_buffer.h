// RecvBuffer: the receive side of a long-lived channel stream. Its receive thread reads
// the raw stream in pieces of at most 16384 bytes under a rate limit, reassembles the
// messages (reassembler.h) and queues them for Read.
//
// Life cycle: made stopped; Start runs the receive thread; Stop (once, from any thread)
// ends it for good and closes the queue; Wait joins the thread. The receive thread stops
// the buffer itself when the raw stream ends or fails, or when a chunk header cannot be
// believed, so a waiting Read then gets "queue closed". Stop does not close the raw
// stream: its owner does that, which is also what ends a read that blocks on it.
//
// Thread safety: Read is for one thread (the messenger's reader); GetSize and Stop may be
// called from any thread. The receive thread is the only reader of the raw stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chain/p2p/connection/flowrate/flowrate.h"
#include "chain/p2pl/common/common.h"
#include "chain/p2pl/transport/buffer/reassembler.h"
#include "platform/sync/chan.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"

namespace corvex::p2pl::transport::buffer {

struct RecvBufferConfig {
  int workspaceCapacity = kMaxChunkSize;  // starting room of the reassembly area
  int64_t RecvRate = 0;                   // bytes per second the receive monitor allows
  int queueCapacity = 1;                  // complete messages that may wait for Read
  std::chrono::nanoseconds timeOut{0};  // kept with the buffer; the receive side never waits on it
  // The largest message assembled; a longer one is dropped as it arrives. 0: no limit.
  int64_t maxMessageSize = 0;
};

// Read's failures.
extern const Error kErrRecvBufferStopped;  // "RecvBuffer is already stopped"
extern const Error kErrQueueClosed;        // "queue closed"

class RecvBuffer {
 public:
  // remotePeer names the peer in log lines.
  RecvBuffer(RecvBufferConfig config, std::shared_ptr<common::ReadWriteCloser> rawStream,
             common::ErrorHandler onError, std::string remotePeer = "");
  ~RecvBuffer();
  RecvBuffer(const RecvBuffer&) = delete;
  RecvBuffer& operator=(const RecvBuffer&) = delete;

  bool Start(const sync::Context& ctx);
  void Stop();
  void Wait();

  // The next complete message, waiting for it.
  Expected<std::vector<uint8_t>> Read();
  // Complete messages waiting for Read.
  int GetSize() const { return queueSize_.load(); }

 private:
  void Run();

  const RecvBufferConfig config_;
  std::shared_ptr<common::ReadWriteCloser> rawStream_;
  common::ErrorHandler onError_;
  const std::string remotePeer_;
  p2p::connection::flowrate::Monitor recvMonitor_;
  sync::Chan<std::vector<uint8_t>> queue_;
  std::atomic<int> queueSize_{0};

  Reassembler reassembler_;  // receive thread only

  std::mutex ctxMu_;  // guards ctx_ and cancel_ against Start
  sync::Context ctx_;
  sync::CancelFunc cancel_;
  std::atomic<bool> stopped_{true};
  std::atomic<bool> stopCalled_{false};

  sync::TaskGroup tasks_;  // last: joined first on destruction
};

}  // namespace corvex::p2pl::transport::buffer
