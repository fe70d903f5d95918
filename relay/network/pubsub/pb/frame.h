// Frames of pubsub RPCs on a peer-to-peer stream.
//
// A frame is
//   length  1 to 9 bytes: N, the body's byte count, as a minimally encoded unsigned varint
//   body    N bytes: the encoding of one `RPC`
// and frames follow one another directly until the stream ends. Readers accept N up to
// their limit, kMaxMessageSize (1,048,576) on every pubsub stream, that value included; the
// length prefix does not count towards it. An empty `RPC` is the one-byte frame 00.
//
// Thread safety: a FrameReader or FrameWriter belongs to the one task that reads or writes
// its stream; *stream must stay alive while it is in use. Neither may be copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/error/error.h"
#include "platform/net/byte_stream.h"
#include "relay/network/pubsub/pb/rpc.h"

namespace corvex::relay::network::pubsub::pb {

// The largest RPC body a frame may carry on either pubsub instance.
inline constexpr size_t kMaxMessageSize = 1 << 20;
// Size of the buffered reader and writer that wrap a stream.
inline constexpr size_t kStreamBufferSize = 4096;

// A frame length above the reader's limit; the body is not read.
extern const Error kErrShortBuffer;  // "short buffer"

class FrameReader {
 public:
  FrameReader(net::ByteStream* stream, size_t limit);
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The next frame's body, or nullopt at the clean end of the stream: the end before the
  // first byte of a length, or before the first byte of a non-empty body. The span points
  // into the reader's frame buffer, valid until the next call. Errors: those of the
  // length ("varints larger than uint63 not supported", "varint not minimally encoded",
  // "unexpected EOF"), kErrShortBuffer, "unexpected EOF" inside a body, and the stream's.
  Expected<std::optional<std::span<const uint8_t>>> ReadFrame();

  // Reads the next frame, clears *rpc and decodes the body into it. false at the clean
  // end; a decoding error is returned as the frame's error. The decoded record copies
  // everything it keeps, so it outlives the frame buffer.
  Expected<bool> ReadMsg(RPC* rpc);

 private:
  Expected<size_t> Fill();
  Expected<std::optional<uint64_t>> ReadLength();
  // Reads out.size() bytes; returns how many it got before the stream ended.
  Expected<size_t> ReadUpTo(std::span<uint8_t> out);

  net::ByteStream* stream_;
  size_t limit_;
  uint8_t buf_[kStreamBufferSize];
  size_t begin_ = 0;  // unread bytes of buf_ are [begin_, end_)
  size_t end_ = 0;
  std::vector<uint8_t> frame_;  // grows to the largest body seen, never shrinks
};

class FrameWriter {
 public:
  explicit FrameWriter(net::ByteStream* stream);
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Writes one frame holding `rpc` and flushes it, so each frame leaves at once. The
  // record is encoded once, straight behind its length, into a frame buffer that grows and
  // never shrinks. After an error the writer must not be used again.
  Status WriteMsg(const RPC& rpc);

 private:
  Status Write(std::span<const uint8_t> data);
  Status Flush();

  net::ByteStream* stream_;
  uint8_t buf_[kStreamBufferSize];
  size_t used_ = 0;
  std::vector<uint8_t> frame_;  // grows, with room to spare, and never shrinks
};

}  // namespace corvex::relay::network::pubsub::pb
