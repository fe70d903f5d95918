// Reassembler: the receive side's framing. It cuts the bytes of a stream, read in pieces
// that may end anywhere (inside a header, inside a payload), back into chunks (chunk.h)
// and the chunks into messages.
//
// A chunk out of sequence is dropped and the expected seqID stays. A header whose payload
// size lies outside 0 to 16368 is refused before anything is allocated for it: the stream
// cannot be followed past it, so Feed fails and the caller ends the stream. A message
// that grows past maxMessageSize is dropped as it arrives; its remaining chunks are
// followed but not kept, and the next message assembles normally.
//
// Thread safety: one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "chain/p2pl/transport/buffer/chunk.h"
#include "platform/error/error.h"

namespace corvex::p2pl::transport::buffer {

// Feed's failure when a header declares an impossible payload size.
extern const Error kErrInvalidPayloadSize;
// Feed's failure when the deliver callback refused a message.
extern const Error kErrDeliveryRefused;

class Reassembler {
 public:
  // Takes one complete message; false stops Feed.
  using Deliver = std::function<bool(std::vector<uint8_t>)>;

  // maxMessageSize 0 or below: no limit. workspaceCapacity: the room reserved up front.
  explicit Reassembler(int64_t maxMessageSize = 0, int workspaceCapacity = kMaxChunkSize);
  Reassembler(const Reassembler&) = delete;
  Reassembler& operator=(const Reassembler&) = delete;

  // Takes the next bytes of the stream and delivers every message they complete, in order.
  Status Feed(std::span<const uint8_t> data, const Deliver& deliver);

  // Releases the workspace and the carried bytes.
  void Release();

 private:
  // A whole chunk's bytes.
  Status Complete(std::vector<uint8_t> bytes, const Deliver& deliver);

  int64_t maxMessageSize_;
  std::vector<uint8_t> workspace_;
  std::vector<uint8_t> rolloverBytes_;   // a chunk begun in an earlier read
  size_t rolloverSize_ = 0;              // its full size
  std::vector<uint8_t> precedingBytes_;  // fewer than 8 header bytes from an earlier read
  int64_t seqID_ = 0;                    // the seqID that the next chunk must carry
  bool discarding_ = false;              // the message in progress went over the limit
};

}  // namespace corvex::p2pl::transport::buffer
