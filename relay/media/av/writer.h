// ByteWriter: the byte sink that codec converters and the transport stream muxer
// write to. Every write error ends the writing call with that error.
//
// BufferWriter appends to a std::vector it owns; the segmenter's conversion and
// segment buffers are BufferWriters.
//
// Thread safety: none; a writer is used by one task.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace corvex::relay::media::av {

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Takes a copy of the bytes (callers reuse their buffers after the call).
  virtual Status Write(std::span<const uint8_t> bytes) = 0;
};

class BufferWriter final : public ByteWriter {
 public:
  BufferWriter() = default;
  explicit BufferWriter(size_t reserve) { buf_.reserve(reserve); }

  Status Write(std::span<const uint8_t> bytes) override {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return {};
  }
  void Reset() { buf_.clear(); }  // keeps the capacity
  const std::vector<uint8_t>& bytes() const { return buf_; }
  size_t size() const { return buf_.size(); }
  // Gives up the bytes and the reserved room.
  void Release() { std::vector<uint8_t>().swap(buf_); }
  // Hands the bytes over, with their room; the writer starts again empty.
  std::vector<uint8_t> Take() { return std::exchange(buf_, {}); }
  void Reserve(size_t n) { buf_.reserve(n); }

 private:
  std::vector<uint8_t> buf_;
};

}  // namespace corvex::relay::media::av
