// A stream in memory for the frame tests: what is written is kept in `bytes` and read back
// in order, then the clean end; and the round trip of RPCs through it, as a peer's frame
// reader of the pubsub limit takes them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/net/byte_stream.h"
#include "relay/network/pubsub/pb/frame.h"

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

// Writes each of `rpcs` (pointers to RPCs) as a frame and reads them back, in order, with a
// reader of kMaxMessageSize. The error names the first RPC the reader refused, by its index
// and size, and says why.
template <class Ptr>
Expected<std::vector<RPC>> ThroughFrameReader(const std::vector<Ptr>& rpcs) {
  LoopbackStream stream;
  FrameWriter w(&stream);
  for (const auto& r : rpcs) {
    if (auto st = w.WriteMsg(*r); !st) return Fail(st.error());
  }
  FrameReader reader(&stream, kMaxMessageSize);
  std::vector<RPC> back(rpcs.size());
  for (size_t i = 0; i < rpcs.size(); i++) {
    auto got = reader.ReadMsg(&back[i]);
    std::string which =
        "RPC " + std::to_string(i) + " of " + std::to_string(rpcs[i]->Size()) + " bytes: ";
    if (!got) return Fail(Error::Wrap(got.error(), which + got.error().message()));
    if (!*got) return Fail(which + "the stream ended before it");
  }
  return back;
}

}  // namespace corvex::relay::network::pubsub::pb
