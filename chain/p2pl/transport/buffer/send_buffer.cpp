/*
 * Moves whole messages from Write through a bounded queue to one send thread, which cuts them up
 * and writes the chunks in batches. queueSize_ covers a message from before it is queued until its
 * last chunk is written or it is given up, so it also counts the one being sent.
 */
#include "chain/p2pl/transport/buffer/send_buffer.h"

#include <exception>

#include "chain/log/logger.h"
#include "chain/p2p/types/stack_error.h"

namespace corvex::p2pl::transport::buffer {

SendBuffer::SendBuffer(SendBufferConfig config, std::shared_ptr<common::ReadWriteCloser> rawStream,
                       common::ErrorHandler onError)
    : config_(config),
      rawStream_(std::move(rawStream)),
      onError_(std::move(onError)),
      sendMonitor_(p2p::connection::flowrate::Duration{0}, p2p::connection::flowrate::Duration{0}),
      queue_(static_cast<size_t>(std::max(config.queueCapacity, 0))) {}

SendBuffer::~SendBuffer() {
  Stop();
  tasks_.Wait();
}

bool SendBuffer::Start(const sync::Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(ctxMu_);
    std::tie(ctx_, cancel_) = sync::WithCancel(ctx);
  }
  if (stopCalled_.load()) return false;  // stopped for good
  stopped_.store(false);
  if (!tasks_.Go([this] { Run(); })) {
    stopped_.store(true);  // no thread to run it: it stays stopped
    return false;
  }
  return true;
}

void SendBuffer::Stop() {
  if (stopCalled_.exchange(true)) return;
  stopped_.store(true);
  sync::CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(ctxMu_);
    cancel = cancel_;
  }
  // Called on a copy and outside ctxMu_, so whatever the cancel sets off can take that lock.
  if (cancel) cancel();
  queue_.Close();
}

void SendBuffer::Wait() { tasks_.Wait(); }

bool SendBuffer::Write(std::vector<uint8_t> bytes) {
  if (stopped_.load()) return false;
  sync::Context ctx;
  {
    std::lock_guard<std::mutex> lock(ctxMu_);
    ctx = ctx_;
  }
  // Derived from the buffer's own context, so Stop ends this wait as well as the timeout does.
  auto [waitCtx, cancel] = sync::WithTimeout(ctx, config_.timeOut);
  // Counted before it is placed, so that the send thread never takes it below zero.
  queueSize_.fetch_add(1);
  bool placed = queue_.Send(waitCtx, std::move(bytes));
  cancel();
  if (!placed) queueSize_.fetch_sub(1);
  return placed;
}

void SendBuffer::Run() {
  try {
    while (!ctx_.Done()) {
      auto message = queue_.Recv(ctx_);
      if (!message) break;
      if (message->empty()) {  // nothing to send for it
        queueSize_.fetch_sub(1);
        continue;
      }
      chunker_.Load(std::move(*message));
      for (;;) {
        sendMonitor_.Limit(kMaxChunkSize, config_.SendRate, true);
        int64_t written = 0;
        // A message of 200000 bytes makes 13 chunks: with a batch size of 10, the first batch
        // writes 10 and returns kMoreToSend, the second writes 3, finds no more and returns
        // kNothingLeft.
        BatchResult r = WriteBatch(&written);
        // Reports the bytes that did go out, even when the batch then failed.
        sendMonitor_.Update(written);
        if (r == BatchResult::kNothingLeft) break;
        if (r == BatchResult::kMoreToSend) {
          errorCount_ = 0;
          continue;
        }
        // The receiver expects each message to begin at seqID 0 with its first byte, so
        // the rest of this one is dropped rather than sent after the next.
        if (chunker_.InProgress()) {
          chunker_.Reset();
          queueSize_.fetch_sub(1);
        }
        if (++errorCount_ >= kMaxErrorInARow) return;
        break;
      }
    }
  } catch (...) {
    auto trapped = p2p::types::TrapFailure(std::current_exception());
    if (onError_) onError_(Error(trapped.Error()));
    Stop();
  }
}

SendBuffer::BatchResult SendBuffer::WriteBatch(int64_t* written) {
  for (int64_t i = 0; i < config_.ChunkBatchSize; ++i) {
    auto cut = chunker_.Next();
    // Also the normal end when the last chunk filled the previous batch exactly.
    if (!cut.chunk) return BatchResult::kNothingLeft;
    const auto& bytes = cut.chunk->Bytes();
    if (auto st = rawStream_->Write(bytes); !st) {
      log::Standard().Errorf("Failed to send chunck batch: {}", st.error().message());
      // Next has already reset the chunker after a last chunk, so InProgress() is false and Run
      // will not subtract this message. Run covers failures on earlier chunks, which keeps it to
      // one subtraction per message.
      if (cut.lastOfMessage) queueSize_.fetch_sub(1);
      return BatchResult::kFailed;
    }
    *written += static_cast<int64_t>(bytes.size());
    if (cut.lastOfMessage) queueSize_.fetch_sub(1);
  }
  return BatchResult::kMoreToSend;
}

}  // namespace corvex::p2pl::transport::buffer
