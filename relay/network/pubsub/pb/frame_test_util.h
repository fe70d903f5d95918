// A stream in memory for the frame tests: what is written is kept in `bytes` and read back
// in order, then the clean end.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/error/error.h"
#include "platform/net/byte_stream.h"

namespace corvex::relay::network::pubsub::pb {

class LoopbackStream : public net::ByteStream {
 public:
  Expected<size_t> Read(std::span<uint8_t> out) override {
    size_t n = std::min(out.size(), bytes.size() - pos);
    std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(pos), n, out.begin());
    pos += n;
    return n;
  }
  Status Write(std::span<const uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
  void Close() override {}

  std::vector<uint8_t> bytes;
  size_t pos = 0;
};

}  // namespace corvex::relay::network::pubsub::pb
