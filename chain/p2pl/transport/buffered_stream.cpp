/*
 * Joins a send buffer and a receive buffer over one raw stream and gives them a common life. Start
 * derives a context that both buffers run under, and cancelling it stops the whole stream. Stop is
 * the single way down: it stops both buffers, then closes the raw stream so that their threads can
 * finish. Reads copy whole messages into pooled buffers; writes only queue.
 */
#include "chain/p2pl/transport/buffered_stream.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace corvex::p2pl::transport {

const Error kErrShortBuffer("short buffer");
const Error kErrWriteFailed("Failed to write message to stream");

namespace {

constexpr int64_t kRate = int64_t{1} << 27;  // 134,217,728 bytes per second
constexpr auto kTimeOut = std::chrono::seconds(10);

}  // namespace

buffer::SendBufferConfig DefaultSendBufferConfig() {
  return {.SendRate = kRate, .queueCapacity = 1, .timeOut = kTimeOut, .ChunkBatchSize = 10};
}

buffer::RecvBufferConfig DefaultRecvBufferConfig() {
  // The room of one full chunk, 16 + 16368 bytes; longer messages make the workspace grow.
  return {.workspaceCapacity = 16384,
          .RecvRate = kRate,
          .queueCapacity = 1,
          .timeOut = kTimeOut,
          .maxMessageSize = 0};
}

BufferedStream::BufferedStream(std::shared_ptr<common::ReadWriteCloser> rawStream,
                               common::ErrorHandler onError, buffer::SendBufferConfig sendConfig,
                               buffer::RecvBufferConfig recvConfig, std::string remotePeer)
    : rawStream_(rawStream),
      sendBuf_(sendConfig, rawStream, onError),
      recvBuf_(recvConfig, rawStream, onError, std::move(remotePeer)) {}

BufferedStream::~BufferedStream() {
  Stop();
  // The callback holds this object's address, so it is removed before the members go away. Zero
  // means that Start never registered one.
  if (onCancel_ != 0) ctx_.RemoveOnCancel(onCancel_);
  recvBuf_.Wait();
  sendBuf_.Wait();
}

bool BufferedStream::Start(const sync::Context& ctx) {
  // One attempt only: started_ stays set even when starting the buffers fails below.
  if (stopCalled_.load() || started_.exchange(true)) return false;
  std::tie(ctx_, cancel_) = sync::WithCancel(ctx);
  if (!sendBuf_.Start(ctx_) || !recvBuf_.Start(ctx_)) {
    // No threads for its buffers: the stream is dropped.
    Stop();
    return false;
  }
  stopped_.store(false);
  onCancel_ = ctx_.OnCancel([this] { Stop(); });
  return true;
}

void BufferedStream::Stop() {
  // Also ends the re-entry when cancel_ below fires the callback that Start registered.
  if (stopCalled_.exchange(true)) return;
  stopped_.store(true);
  recvBuf_.Stop();
  sendBuf_.Stop();
  rawStream_->Close();
  if (cancel_) cancel_();
}

void BufferedStream::Wait() {
  recvBuf_.Wait();
  sendBuf_.Wait();
}

BufferedStream::ReadResult BufferedStream::Read(BufferPool& bufferPool) {
  ReadResult r;
  auto message = recvBuf_.Read();
  if (!message) {
    r.err = message.error();
    return r;
  }
  r.buffer = bufferPool.Recv();
  if (!r.buffer) {
    r.err = buffer::kErrQueueClosed;
    return r;
  }
  r.count = std::min(r.buffer->size(), message->size());
  if (r.count > 0) std::memcpy(r.buffer->data(), message->data(), r.count);
  // The buffer and count are still returned with the error. A message of 5000 bytes read into 4096
  // gives count 4096, and the last 904 bytes are not kept.
  if (message->size() > r.buffer->size()) r.err = kErrShortBuffer;
  return r;
}

Expected<size_t> BufferedStream::Write(std::span<const uint8_t> bytes) {
  // The bytes are copied, so the caller may reuse its span at once. Success means queued, not yet
  // written to the raw stream.
  if (!sendBuf_.Write(std::vector<uint8_t>(bytes.begin(), bytes.end()))) {
    return Fail(kErrWriteFailed);
  }
  return bytes.size();
}

Status BufferedStream::Close() {
  // Closes the raw stream only; cancelling the context and closing the queues is left to Stop.
  rawStream_->Close();
  return {};
}

Status BufferedStream::Reset() { return Close(); }

std::shared_ptr<BufferedStream> NewBufferedStream(
    std::shared_ptr<common::ReadWriteCloser> rawStream, common::ErrorHandler onError,
    int64_t maxMessageSize, std::string remotePeer) {
  auto recv = DefaultRecvBufferConfig();
  recv.maxMessageSize = maxMessageSize;
  return std::make_shared<BufferedStream>(std::move(rawStream), std::move(onError),
                                          DefaultSendBufferConfig(), recv, std::move(remotePeer));
}

}  // namespace corvex::p2pl::transport
