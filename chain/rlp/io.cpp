/*
 * Serves bytes from memory or through a refillable buffer. In both readers a position moves
 * forward as bytes are handed out, and Read may return fewer than asked.
 */
#include "chain/rlp/io.h"

#include <algorithm>
#include <cstring>

#include "chain/rlp/errors.h"

namespace corvex::rlp {

Expected<size_t> BytesReader::Read(std::span<uint8_t> b) {
  if (b.empty()) return 0;
  if (pos_ == data_.size()) return Fail(ErrEOF);
  size_t n = std::min(b.size(), data_.size() - pos_);
  std::memcpy(b.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Expected<uint8_t> BytesReader::ReadByte() {
  if (pos_ == data_.size()) return Fail(ErrEOF);
  return data_[pos_++];
}

// Called only when the buffer is used up. If the read fails, pos_ and end_ stay equal, so the next
// call tries the source again.
Status BufferedReader::Fill() {
  auto n = r_->Read(buf_);
  if (!n) return Fail(n.error());
  pos_ = 0;
  end_ = *n;
  return {};
}

Expected<size_t> BufferedReader::Read(std::span<uint8_t> b) {
  if (b.empty()) return 0;
  if (pos_ == end_) {
    // Large reads bypass the buffer: nothing is gained by copying twice.
    if (b.size() >= buf_.size()) return r_->Read(b);
    if (auto st = Fill(); !st) return Fail(st.error());
  }
  size_t n = std::min(b.size(), end_ - pos_);
  std::memcpy(b.data(), buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

Expected<uint8_t> BufferedReader::ReadByte() {
  if (pos_ == end_) {
    if (auto st = Fill(); !st) return Fail(st.error());
  }
  // Relies on a successful Reader::Read giving at least one byte.
  return buf_[pos_++];
}

}  // namespace corvex::rlp
