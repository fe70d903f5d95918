// ByteStream: an ordered, reliable byte channel in both directions. The TCP connection, the
// Noise channel on it and each yamux stream inside that are ByteStreams, so the protocol
// negotiation and the framing helpers below work on any of them.
//
// Thread safety: one thread may read while others write; implementations say more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/error/error.h"

namespace corvex::libp2p::host {

extern const Error kErrClosed;  // "libp2p: stream closed"
extern const Error kErrReset;   // "libp2p: stream reset"
extern const Error kErrEof;     // "libp2p: unexpected end of stream"

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Up to out.size() bytes; 0 at the clean end of the input. Blocks until something arrives.
  virtual Expected<size_t> Read(std::span<uint8_t> out) = 0;
  // All of data, or an error.
  virtual Status Write(std::span<const uint8_t> data) = 0;

  // Exactly out.size() bytes; kErrEof when the input ends first.
  Status ReadFull(std::span<uint8_t> out);
  // Reads an unsigned varint one byte at a time, so nothing past it is taken from the stream.
  Expected<uint64_t> ReadUvarint();
  // A length-prefixed message (uvarint length ‖ bytes) of at most `limit` bytes.
  Expected<std::vector<uint8_t>> ReadLengthPrefixed(size_t limit);
  Status WriteLengthPrefixed(std::span<const uint8_t> msg);
};

}  // namespace corvex::libp2p::host
