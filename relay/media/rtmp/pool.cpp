#include "relay/media/rtmp/pool.h"

#include <mutex>

namespace corvex::relay::media::rtmp {

// Blocks whose payloads have all gone, for the pool to take again. Blocks come back from
// whichever thread lets go of them last, hence the lock.
class Pool::Spares {
 public:
  static constexpr size_t kKept = 2;

  std::unique_ptr<uint8_t[]> Take() {
    std::lock_guard lock(mu_);
    if (blocks_.empty()) return nullptr;
    auto b = std::move(blocks_.back());
    blocks_.pop_back();
    return b;
  }
  void Give(uint8_t* block) {
    std::unique_ptr<uint8_t[]> b(block);
    std::lock_guard lock(mu_);
    if (blocks_.size() < kKept) blocks_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
};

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

Pool::Pool() : spares_(std::make_shared<Spares>()), buf_(NewBlock()) {}

std::shared_ptr<uint8_t[]> Pool::NewBlock() {
  std::unique_ptr<uint8_t[]> b = spares_->Take();
  if (!b) b.reset(new uint8_t[kPoolBlockSize]);
  return std::shared_ptr<uint8_t[]>(b.release(),
                                    [spares = spares_](uint8_t* p) { spares->Give(p); });
}

Payload Pool::Get(size_t n) {
  Payload p;
  p.size_ = n;
  if (n > kPoolBlockSize) {
    p.own_ = std::make_shared<std::vector<uint8_t>>();
    return p;
  }
  if (kPoolBlockSize - pos_ < n) {
    buf_ = NewBlock();
    pos_ = 0;
  }
  p.block_ = buf_;
  p.offset_ = pos_;
  pos_ += n;
  return p;
}

}  // namespace corvex::relay::media::rtmp
