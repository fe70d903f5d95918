// MemStream: a Connection over bytes in memory, for replaying recorded connections
// (tests, fuzzing, benchmarks). Reads come from the input, at most `max_read` bytes at a
// time, and then read the clean end (0); writes are collected, one entry per Write call.
// Deadlines are accepted and never pass.
//
// Thread safety: one thread at a time. *input must outlive the MemStream.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "platform/net/connection.h"
#include "platform/net/errors.h"

namespace corvex::net {

class MemStream : public Connection {
 public:
  explicit MemStream(std::span<const uint8_t> input, size_t max_read = SIZE_MAX)
      : input_(input), max_read_(max_read) {}

  Expected<size_t> Read(std::span<uint8_t> out) override {
    if (closed_) return Fail(kErrClosed);
    size_t k = std::min({out.size(), input_.size() - pos_, max_read_});
    if (k > 0) std::memcpy(out.data(), input_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Status Write(std::span<const uint8_t> data) override {
    if (closed_) return Fail(kErrClosed);
    writes_.emplace_back(data.begin(), data.end());
    return {};
  }
  using ByteStream::Write;
  void Close() override { closed_ = true; }
  void SetDeadline(std::optional<Clock::time_point>) override {}
  void SetWriteDeadline(std::optional<Clock::time_point>) override {}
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

}  // namespace corvex::net
