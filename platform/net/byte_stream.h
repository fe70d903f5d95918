// ByteStream: an ordered, reliable byte channel in both directions. A TCP connection, a
// secure channel over it, a multiplexed stream inside that, and an in-memory stream are
// all ByteStreams, so framing and protocol code works on any of them.
//
// Read returns at least one byte, or 0 at the clean end of the input (the peer finished
// writing), or an error. Write writes all of the data or fails. Close ends the stream
// both ways; blocked calls on other threads return, and later calls fail.
//
// Thread safety: one thread may read while another writes, and Close may be called from
// any thread; implementations say more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace corvex::net {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Up to out.size() bytes (at least one when out is not empty); 0 at the clean end.
  virtual Expected<size_t> Read(std::span<uint8_t> out) = 0;
  // All of data, or an error.
  virtual Status Write(std::span<const uint8_t> data) = 0;
  // Ends the stream both ways. Closing twice is harmless.
  virtual void Close() = 0;

  Status Write(std::string_view text) {
    return Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

  // Exactly out.size() bytes; kErrUnexpectedEof when the input ends first.
  Status ReadFull(std::span<uint8_t> out);
  // An unsigned varint, read one byte at a time so nothing past it is taken from the
  // stream; kErrEof when the input ends before its first byte.
  Expected<uint64_t> ReadUvarint();
  // A length-prefixed message (uvarint length ‖ bytes) of at most `limit` bytes.
  Expected<std::vector<uint8_t>> ReadLengthPrefixed(size_t limit);
  // uvarint length ‖ msg, in one Write.
  Status WriteLengthPrefixed(std::span<const uint8_t> msg);
};

}  // namespace corvex::net
