// MemStream: a ByteStream over bytes in memory, for replaying recorded connections
// (tests, fuzzing, benchmarks). Reads come from the input, at most `max_read` bytes at a
// time, and end with kEOF; writes are collected, one entry per Write call.
//
// Thread safety: one thread at a time.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "relay/media/rtmp/stream.h"

namespace corvex::relay::media::rtmp {

class MemStream : public ByteStream {
 public:
  explicit MemStream(std::span<const uint8_t> input, size_t max_read = SIZE_MAX)
      : input_(input), max_read_(max_read) {}

  Expected<size_t> Read(uint8_t* dst, size_t n) override {
    if (closed_) return Fail(kClosed);
    if (pos_ == input_.size()) return Fail(kEOF);
    size_t k = std::min({n, input_.size() - pos_, max_read_});
    std::memcpy(dst, input_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Status Write(const uint8_t* src, size_t n) override {
    if (closed_) return Fail(kClosed);
    writes_.emplace_back(src, src + n);
    return {};
  }
  void SetDeadline(std::optional<Clock::time_point>) override {}
  void Close() override { closed_ = true; }
  std::string RemoteAddr() const override { return "memory"; }
  std::string LocalAddr() const override { return "memory"; }

  // Every byte written, in order.
  std::vector<uint8_t> Output() const {
    std::vector<uint8_t> out;
    for (const auto& w : writes_) out.insert(out.end(), w.begin(), w.end());
    return out;
  }
  size_t write_calls() const { return writes_.size(); }
  size_t consumed() const { return pos_; }
  bool closed() const { return closed_; }

 private:
  std::span<const uint8_t> input_;
  size_t max_read_;
  size_t pos_ = 0;
  std::vector<std::vector<uint8_t>> writes_;
  bool closed_ = false;
};

}  // namespace corvex::relay::media::rtmp
