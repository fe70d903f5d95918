#include "relay/media/rtmp/pool.h"

namespace corvex::relay::media::rtmp {

Payload Payload::FromBytes(std::span<const uint8_t> bytes) {
  Payload p;
  p.own_ = std::make_shared<std::vector<uint8_t>>(bytes.begin(), bytes.end());
  p.size_ = bytes.size();
  return p;
}

uint8_t* Payload::Reserve(size_t at, size_t n) {
  if (own_) {
    // Grows with what arrives, never on the header's word alone.
    if (own_->size() < at + n) own_->resize(at + n);
    return own_->data() + at;
  }
  return block_.get() + offset_ + at;
}

void Payload::Store(size_t at, std::span<const uint8_t> bytes) {
  std::memcpy(Reserve(at, bytes.size()), bytes.data(), bytes.size());
}

Pool::Pool() : buf_(new uint8_t[kPoolBlockSize]) {}

Payload Pool::Get(size_t n) {
  Payload p;
  p.size_ = n;
  if (n > kPoolBlockSize) {
    p.own_ = std::make_shared<std::vector<uint8_t>>();
    return p;
  }
  if (kPoolBlockSize - pos_ < n) {
    buf_.reset(new uint8_t[kPoolBlockSize]);
    pos_ = 0;
  }
  p.block_ = buf_;
  p.offset_ = pos_;
  pos_ += n;
  return p;
}

}  // namespace corvex::relay::media::rtmp
