/*
 * Gathers small reads and writes in two fixed-size buffers in front of a connection. Unread input
 * lies in rbuf_ from rpos_ to rend_: Fill adds to its end, Read consumes it and Peek leaves it in
 * place. Pending output is the first wlen_ bytes of wbuf_, which go out when a Write finds the
 * buffer full or the caller flushes.
 */
#include "relay/media/rtmp/read_writer.h"

#include <cstring>

#include "platform/net/errors.h"

namespace corvex::relay::media::rtmp {

// The minimum of 16 keeps room for a four-byte Peek even when size is 0.
ReadWriter::ReadWriter(net::Connection* stream, size_t size)
    : stream_(stream), rbuf_(size < 16 ? 16 : size), wbuf_(size < 16 ? 16 : size) {}

Status ReadWriter::Fill() {
  if (rpos_ > 0 && rpos_ == rend_) rpos_ = rend_ = 0;
  // Unread bytes move to the front to free the rest of the buffer: with rpos_ 10 and rend_ 14,
  // four bytes move and rend_ becomes 4.
  if (rpos_ > 0) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  auto got = stream_->Read(std::span<uint8_t>(rbuf_).subspan(rend_));
  if (!got || *got == 0) {
    read_error_ = got ? net::kErrEof : got.error();
    return Fail(read_error_);
  }
  rend_ += *got;
  return {};
}

Status ReadWriter::Read(std::span<uint8_t> dst) {
  if (read_error_) return Fail(read_error_);
  size_t done = 0;
  while (done < dst.size()) {
    size_t avail = rend_ - rpos_;
    if (avail == 0) {
      // Large reads go straight into the destination.
      if (dst.size() - done >= rbuf_.size()) {
        // The buffer is empty here, so reading past it keeps the bytes in order.
        auto got = stream_->Read(dst.subspan(done));
        if (!got || *got == 0) {
          read_error_ = got ? net::kErrEof : got.error();
          return Fail(read_error_);
        }
        done += *got;
        continue;
      }
      if (auto s = Fill(); !s) return s;
      continue;
    }
    size_t k = std::min(avail, dst.size() - done);
    std::memcpy(dst.data() + done, rbuf_.data() + rpos_, k);
    rpos_ += k;
    done += k;
  }
  return {};
}

// The span points into rbuf_ and holds only until the next read, as Fill may move or overwrite
// those bytes. A larger n than the buffer could never be met.
Expected<std::span<const uint8_t>> ReadWriter::Peek(size_t n) {
  if (read_error_) return Fail(read_error_);
  while (rend_ - rpos_ < n) {
    if (auto s = Fill(); !s) return Fail(s.error());
  }
  return std::span<const uint8_t>(rbuf_.data() + rpos_, n);
}

uint32_t ReadWriter::ReadUintBE(int n) {
  uint8_t b[4];
  if (!Read(std::span<uint8_t>(b, n))) return 0;
  uint32_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | b[i];
  return v;
}

uint32_t ReadWriter::ReadUintLE(int n) {
  uint8_t b[4];
  if (!Read(std::span<uint8_t>(b, n))) return 0;
  uint32_t v = 0;
  // Starts from the last byte, the most significant: 01 02 gives 0x0201, where ReadUintBE gives
  // 0x0102.
  for (int i = n - 1; i >= 0; i--) v = v << 8 | b[i];
  return v;
}

Status ReadWriter::Write(std::span<const uint8_t> src) {
  if (write_error_) return Fail(write_error_);
  while (!src.empty()) {
    // Checked only while bytes remain, so a write that exactly fills the buffer stays pending.
    if (wlen_ == wbuf_.size()) {
      if (auto s = Flush(); !s) return s;
    }
    size_t k = std::min(wbuf_.size() - wlen_, src.size());
    std::memcpy(wbuf_.data() + wlen_, src.data(), k);
    wlen_ += k;
    src = src.subspan(k);
  }
  return {};
}

Status ReadWriter::WriteUintBE(uint32_t v, int n) {
  uint8_t b[4];
  for (int i = 0; i < n; i++) b[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  return Write(std::span<const uint8_t>(b, n));
}

Status ReadWriter::WriteUintLE(uint32_t v, int n) {
  uint8_t b[4];
  for (int i = 0; i < n; i++) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return Write(std::span<const uint8_t>(b, n));
}

Status ReadWriter::Flush() {
  if (write_error_) return Fail(write_error_);
  if (wlen_ == 0) return {};
  if (auto s = stream_->Write(std::span<const uint8_t>(wbuf_.data(), wlen_)); !s) {
    write_error_ = s.error();
    return s;
  }
  wlen_ = 0;
  return {};
}

}  // namespace corvex::relay::media::rtmp
