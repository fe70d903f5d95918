// BufferedStream: one long-lived channel stream to a peer, a SendBuffer and a RecvBuffer
// over one raw libp2p stream, which the stream owns and alone closes.
//
//   auto s = NewBufferedStream(raw, onError, common::MessageSizeLimit(channel), peerID);
//   s->Start(ctx);
//   s->Write(bytes);           // queued; the send thread chunks and writes it
//   auto r = s->Read(pool);    // the next message, copied into a buffer from the pool
//   pool.TrySend(std::move(*r.buffer));
//   s->Stop();                 // both buffers, then the raw stream
//
// Cancelling the context given to Start stops the stream too, so that no thread stays
// blocked on the raw stream.
//
// Thread safety: Write, Stop, Close and Reset may be called from any thread; Read is for
// one reader thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chain/p2pl/common/common.h"
#include "chain/p2pl/transport/buffer/recv_buffer.h"
#include "chain/p2pl/transport/buffer/send_buffer.h"
#include "platform/error/error.h"
#include "platform/sync/chan.h"
#include "platform/sync/context.h"

namespace corvex::p2pl::transport {

// A pool of receive buffers; each is used at its full size().
using BufferPool = sync::Chan<std::vector<uint8_t>>;

// Read's failure when the message is longer than the pool's buffer.
extern const Error kErrShortBuffer;  // "short buffer"
// Write's failure.
extern const Error kErrWriteFailed;  // "Failed to write message to stream"

// The configurations that NewBufferedStream uses.
buffer::SendBufferConfig DefaultSendBufferConfig();
buffer::RecvBufferConfig DefaultRecvBufferConfig();

class BufferedStream {
 public:
  struct ReadResult {
    std::optional<std::vector<uint8_t>> buffer;  // from the pool; to be put back
    size_t count = 0;                            // bytes of the message in *buffer
    Error err;
  };

  BufferedStream(std::shared_ptr<common::ReadWriteCloser> rawStream, common::ErrorHandler onError,
                 buffer::SendBufferConfig sendConfig, buffer::RecvBufferConfig recvConfig,
                 std::string remotePeer);
  ~BufferedStream();
  BufferedStream(const BufferedStream&) = delete;
  BufferedStream& operator=(const BufferedStream&) = delete;

  bool Start(const sync::Context& ctx);
  void Stop();
  // Joins both buffers' threads.
  void Wait();

  // The next message: its error unchanged, or a buffer from the pool (waiting for one)
  // holding min(buffer size, message size) bytes, with kErrShortBuffer when the message
  // did not fit.
  ReadResult Read(BufferPool& bufferPool);
  // Queues the message: its length, or kErrWriteFailed.
  Expected<size_t> Write(std::span<const uint8_t> bytes);

  // Close and Reset close the raw stream.
  Status Close();
  Status Reset();
  Status SetDeadline() { return {}; }
  Status SetReadDeadline() { return {}; }
  Status SetWriteDeadline() { return {}; }

  bool Stopped() const { return stopped_.load(); }

 private:
  std::shared_ptr<common::ReadWriteCloser> rawStream_;
  buffer::SendBuffer sendBuf_;
  buffer::RecvBuffer recvBuf_;
  sync::Context ctx_;
  sync::CancelFunc cancel_;
  sync::Context::CallbackId onCancel_ = 0;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{true};
  std::atomic<bool> stopCalled_{false};
};

// A stopped stream with the default configurations; messages longer than maxMessageSize
// (0: no limit) are dropped as they arrive. remotePeer names the peer in log lines.
std::shared_ptr<BufferedStream> NewBufferedStream(
    std::shared_ptr<common::ReadWriteCloser> rawStream, common::ErrorHandler onError,
    int64_t maxMessageSize = 0, std::string remotePeer = "");

}  // namespace corvex::p2pl::transport
