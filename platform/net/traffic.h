// Traffic: how many bytes crossed one socket each way, as the system calls moved them
// (whatever framing and encryption the layers above added is in the figure). A
// TrafficMeter is bumped by the socket layer on every successful read and write; it is
// cheap enough to be always on.
//
// Thread safety: a TrafficMeter may be bumped and read from any thread at once (relaxed
// atomics: a read-out is a recent figure, not a snapshot across both directions).
// Traffic is a plain value.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace corvex::net {

struct Traffic {
  uint64_t read = 0;     // bytes received from the peer
  uint64_t written = 0;  // bytes handed to the kernel for the peer

  Traffic& operator+=(const Traffic& o) {
    read += o.read;
    written += o.written;
    return *this;
  }
  friend bool operator==(const Traffic&, const Traffic&) = default;
};

class TrafficMeter {
 public:
  TrafficMeter() = default;
  TrafficMeter(const TrafficMeter&) = delete;
  TrafficMeter& operator=(const TrafficMeter&) = delete;

  void CountRead(size_t n) { read_.fetch_add(n, std::memory_order_relaxed); }
  void CountWritten(size_t n) { written_.fetch_add(n, std::memory_order_relaxed); }
  Traffic Get() const {
    return Traffic{read_.load(std::memory_order_relaxed), written_.load(std::memory_order_relaxed)};
  }

 private:
  std::atomic<uint64_t> read_{0}, written_{0};
};

}  // namespace corvex::net
