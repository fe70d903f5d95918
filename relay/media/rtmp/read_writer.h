// ReadWriter: a buffered reader and a buffered writer over one ByteStream, with sticky
// failures.
//
// A failed read is remembered: every later read returns it at once without touching the
// stream, and integer reads then yield 0. Write failures are remembered the same way and
// reported by later writes and by Flush.
//
// The end of the stream, wherever it comes, reads as net::kErrEof ("EOF").
//
// Thread safety: one thread at a time. *stream must outlive the ReadWriter.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/error/error.h"
#include "platform/net/connection.h"

namespace corvex::relay::media::rtmp {

using Clock = net::Clock;

class ReadWriter {
 public:
  ReadWriter(net::Connection* stream, size_t size);

  // Fills all of dst, reading as often as needed.
  Status Read(std::span<uint8_t> dst);
  // The next n bytes (1 to 4) as a big- or little-endian number; 0 after a failure.
  uint32_t ReadUintBE(int n);
  uint32_t ReadUintLE(int n);
  // The next n bytes (n <= 4) without consuming them.
  Expected<std::span<const uint8_t>> Peek(size_t n);
  void Discard(size_t n) { rpos_ += n; }

  Status Write(std::span<const uint8_t> src);
  Status WriteUintBE(uint32_t v, int n);
  Status WriteUintLE(uint32_t v, int n);
  // Reports the remembered write failure, else writes out what is buffered.
  Status Flush();

  const Error& ReadError() const { return read_error_; }
  const Error& WriteError() const { return write_error_; }

 private:
  Status Fill();  // reads once into an empty or partly drained buffer

  net::Connection* stream_;
  std::vector<uint8_t> rbuf_;
  size_t rpos_ = 0, rend_ = 0;
  std::vector<uint8_t> wbuf_;
  size_t wlen_ = 0;
  Error read_error_;
  Error write_error_;
};

}  // namespace corvex::relay::media::rtmp
