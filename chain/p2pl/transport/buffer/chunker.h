// Chunker: cuts one message at a time into chunks (chunk.h), the send side's framing.
//
//   chunker.Load(message);
//   while (auto next = chunker.Next(); next.chunk) write(next.chunk->Bytes());
//
// A message of L bytes gives ceil(L / 16368) chunks with seqIDs 0, 1, 2 ...; an empty
// message gives none. Reset abandons a message part-way, so that the next one starts at
// seqID 0 from its first byte, as the receiver expects.
//
// Thread safety: one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "chain/p2pl/transport/buffer/chunk.h"

namespace corvex::p2pl::transport::buffer {

class Chunker {
 public:
  struct Cut {
    std::optional<Chunk> chunk;  // none: nothing (more) to send
    bool lastOfMessage = false;  // the chunk ends the message; the workspace is released
  };

  // Makes `message` the workspace, sent from its first byte.
  void Load(std::vector<uint8_t> message);
  // The next chunk to write.
  Cut Next();
  // Whether part of a message is still to be sent.
  bool InProgress() const { return !workspace_.empty(); }
  // Drops the rest of the message; the next one starts at seqID 0.
  void Reset();

  int32_t seqID() const { return seqID_; }

 private:
  std::vector<uint8_t> workspace_;
  int32_t wsStartIdx_ = 0;
  int32_t seqID_ = 0;
};

}  // namespace corvex::p2pl::transport::buffer
