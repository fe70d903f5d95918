/*
 * Runs one receive thread that takes bytes from the raw stream through the reassembler into a
 * bounded queue, from which Read takes whole messages. A full queue holds the thread in deliver,
 * so a slow reader also slows the reading of the stream. However the loop ends, the thread stops
 * the buffer itself.
 */
#include "chain/p2pl/transport/buffer/recv_buffer.h"

#include <exception>

#include "chain/log/logger.h"
#include "chain/p2p/types/stack_error.h"

namespace corvex::p2pl::transport::buffer {

const Error kErrRecvBufferStopped("RecvBuffer is already stopped");
const Error kErrQueueClosed("queue closed");

RecvBuffer::RecvBuffer(RecvBufferConfig config, std::shared_ptr<common::ReadWriteCloser> rawStream,
                       common::ErrorHandler onError, std::string remotePeer)
    : config_(config),
      rawStream_(std::move(rawStream)),
      onError_(std::move(onError)),
      remotePeer_(std::move(remotePeer)),
      recvMonitor_(p2p::connection::flowrate::Duration{0}, p2p::connection::flowrate::Duration{0}),
      queue_(static_cast<size_t>(std::max(config.queueCapacity, 0))),
      reassembler_(config.maxMessageSize, config.workspaceCapacity) {}

RecvBuffer::~RecvBuffer() {
  // Wait returns only when Run does, so a read still blocked on the raw stream holds up
  // destruction until the owner closes that stream.
  Stop();
  tasks_.Wait();
}

bool RecvBuffer::Start(const sync::Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(ctxMu_);
    std::tie(ctx_, cancel_) = sync::WithCancel(ctx);
  }
  // Tested after cancel_ is stored, so a concurrent Stop is either noticed here or finds a cancel_
  // to call.
  if (stopCalled_.load()) return false;  // stopped for good
  stopped_.store(false);
  if (!tasks_.Go([this] { Run(); })) {
    stopped_.store(true);  // no thread to run it: it stays stopped
    return false;
  }
  return true;
}

void RecvBuffer::Stop() {
  if (stopCalled_.exchange(true)) return;
  stopped_.store(true);
  sync::CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(ctxMu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
  queue_.Close();
}

void RecvBuffer::Wait() { tasks_.Wait(); }

Expected<std::vector<uint8_t>> RecvBuffer::Read() {
  if (stopped_.load()) return Fail(kErrRecvBufferStopped);
  // Stop closes the queue, which wakes this wait; what is already queued is still taken.
  auto message = queue_.Recv();
  if (!message) return Fail(kErrQueueClosed);
  queueSize_.fetch_sub(1);
  return std::move(*message);
}

void RecvBuffer::Run() {
  try {
    std::vector<uint8_t> readBuf(kMaxChunkSize);
    auto deliver = [this](std::vector<uint8_t> message) {
      // Counted before the send, so that Read cannot subtract a message not yet added; a refused
      // send takes it back.
      queueSize_.fetch_add(1);
      if (queue_.Send(ctx_, std::move(message))) return true;
      queueSize_.fetch_sub(1);
      return false;
    };
    while (!ctx_.Done()) {
      recvMonitor_.Limit(kMaxChunkSize, config_.RecvRate, true);
      auto n = rawStream_->Read(readBuf);
      // A read of zero bytes is taken as the end of the stream, like an error.
      if (!n || *n == 0) {
        log::Standard().Warnf("Raw stream {} read error: {}", remotePeer_,
                              n ? std::string("EOF") : n.error().message());
        break;
      }
      auto fed = reassembler_.Feed(std::span<const uint8_t>(readBuf.data(), *n), deliver);
      recvMonitor_.Update(static_cast<int64_t>(*n));
      // Feed fails on an impossible payload size or when the queue refused a message; neither can
      // be continued from.
      if (!fed) break;
    }
  } catch (...) {
    auto trapped = p2p::types::TrapFailure(std::current_exception());
    if (onError_) onError_(Error(trapped.Error()));
  }
  reassembler_.Release();
  // Stop does not join the thread, so the receive thread may call it on itself.
  Stop();
}

}  // namespace corvex::p2pl::transport::buffer
