/*
 * Walks a loaded message with a start index and a sequence number that advance together. Load
 * leaves seqID_ alone, so the previous message must have ended or been Reset first.
 */
#include "chain/p2pl/transport/buffer/chunker.h"

#include "chain/log/logger.h"

namespace corvex::p2pl::transport::buffer {

void Chunker::Load(std::vector<uint8_t> message) {
  workspace_ = std::move(message);
  wsStartIdx_ = 0;
}

Chunker::Cut Chunker::Next() {
  if (workspace_.empty()) return {};  // the empty chunk: never written
  auto size = static_cast<int64_t>(workspace_.size());
  if (wsStartIdx_ > size - 1) {
    log::Standard().Errorf("Invalid sendBuffer state: wsStartIdx = {}, wsSize = {}", wsStartIdx_,
                           size);
    return {};
  }
  // Strictly less, so an exact fit is the last chunk: 16368 bytes give one marked chunk, 16369
  // give two, of 16368 and 1.
  if (int64_t{wsStartIdx_} + kMaxChunkPayloadSize < size) {
    Cut cut{NewChunk(workspace_, wsStartIdx_, kMaxChunkPayloadSize, false, seqID_), false};
    wsStartIdx_ += kMaxChunkPayloadSize;
    seqID_++;
    return cut;
  }
  auto rest = static_cast<int32_t>(size - wsStartIdx_);
  Cut cut{NewChunk(workspace_, wsStartIdx_, rest, true, seqID_), true};
  Reset();
  return cut;
}

void Chunker::Reset() {
  workspace_ = {};
  wsStartIdx_ = 0;
  seqID_ = 0;
}

}  // namespace corvex::p2pl::transport::buffer
