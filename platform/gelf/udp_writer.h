// UdpWriter: a GELF 1.1 sender over UDP.
//
// Each message is gzipped (gzip.h) and sent as one datagram when the compressed bytes
// fit in kMaxDatagram; otherwise as GELF chunks, each datagram being
//
//   1e 0f | message ID (8 random bytes) | sequence number (1 byte) | count (1 byte) | payload
//
// with at most kChunkPayload payload bytes a chunk, in order. A message that would need
// more than kMaxChunks chunks is not sent and gives an error. Nothing is retried; a lost
// datagram is a lost message, as GELF over UDP has it.
//
// Thread safety: WriteMessage may be called from any number of threads at once; each
// message goes out as its own datagrams under its own ID, and datagrams of different
// messages may interleave on the wire, which collectors reassemble by ID.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/net/udp.h"

namespace corvex::gelf {

inline constexpr size_t kMaxDatagram = 1420;
inline constexpr size_t kChunkHeader = 12;
inline constexpr size_t kChunkPayload = kMaxDatagram - kChunkHeader;  // 1408
inline constexpr size_t kMaxChunks = 128;
inline constexpr std::chrono::seconds kResolveTimeout{10};

class UdpWriter {
 public:
  // A sender bound to "host:port" ("[v6]:port" for an IPv6 literal; the port in decimal).
  // Fails when the address does not resolve within kResolveTimeout or no socket can be
  // made.
  static Expected<std::unique_ptr<UdpWriter>> Dial(std::string_view address);
  ~UdpWriter();
  UdpWriter(const UdpWriter&) = delete;
  UdpWriter& operator=(const UdpWriter&) = delete;

  // Compresses `message` (the GELF JSON text) and sends it.
  Status WriteMessage(std::string_view message) const;
  // Sends already compressed bytes, chunked as above.
  Status WriteCompressed(std::string_view compressed) const;

 private:
  explicit UdpWriter(std::unique_ptr<net::UdpSocket> socket);
  Status Send(const void* data, size_t n) const;
  std::unique_ptr<net::UdpSocket> socket_;
};

}  // namespace corvex::gelf
