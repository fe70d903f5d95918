/*
 * Buffers a byte stream in both directions and translates its end. Source turns a read of zero
 * bytes into ErrEOF for the reader, and BufConn::Read turns that back into zero.
 */
#include "chain/p2p/connection/buffered.h"

#include <algorithm>
#include <cstring>

#include "chain/rlp/errors.h"
#include "platform/net/errors.h"

namespace corvex::p2p::connection {

Expected<size_t> BufReader::Source::Read(std::span<uint8_t> b) {
  auto n = s_->Read(b);
  if (n && *n == 0 && !b.empty()) return Fail(rlp::ErrEOF);
  return n;
}

Status BufReader::ReadFull(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = Read(out.subspan(got));
    if (!n) {
      // An end before the first byte is an ordinary one; after 3 of 8 bytes it is unexpected.
      if (n.error() == rlp::ErrEOF) return Fail(got == 0 ? net::kErrEof : net::kErrUnexpectedEof);
      return Fail(n.error());
    }
    got += *n;
  }
  return {};
}

BufWriter::BufWriter(net::ByteStream* dst, size_t size) : dst_(dst), buf_(size) {}

Status BufWriter::Write(std::span<const uint8_t> data) {
  if (err_) return Fail(err_);
  while (!data.empty()) {
    // Large data skips the buffer only when nothing is held, or it would overtake earlier bytes.
    // With size 8 and 3 held, 10 bytes go as 5 to fill and flush, then 5 held.
    if (used_ == 0 && data.size() >= buf_.size()) {
      if (auto st = dst_->Write(data); !st) {
        err_ = st.error();
        return st;
      }
      return {};
    }
    size_t k = std::min(data.size(), buf_.size() - used_);
    std::memcpy(buf_.data() + used_, data.data(), k);
    used_ += k;
    data = data.subspan(k);
    if (used_ == buf_.size()) {
      if (auto st = Flush(); !st) return st;
    }
  }
  return {};
}

Status BufWriter::Flush() {
  if (err_) return Fail(err_);
  if (used_ == 0) return {};
  if (auto st = dst_->Write(std::span<const uint8_t>(buf_.data(), used_)); !st) {
    // The error sticks: later writes and flushes return it without touching the stream.
    err_ = st.error();
    return st;
  }
  used_ = 0;
  return {};
}

Expected<size_t> BufConn::Read(std::span<uint8_t> out) {
  auto n = reader_->Read(out);
  if (!n && n.error() == rlp::ErrEOF) return 0;
  return n;
}

}  // namespace corvex::p2p::connection
