// The frame reader on a peer's stream, delivered in reads of a size the first byte picks.
// Every frame read must go out through the writer as the same bytes it came in as, once
// its RPC is in canonical form, and read back to the same RPC.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "relay/network/pubsub/pb/frame.h"

using namespace corvex;
using namespace corvex::relay::network::pubsub::pb;

namespace {

class MemStream : public net::ByteStream {
 public:
  MemStream(std::span<const uint8_t> in, size_t chunk) : in_(in.begin(), in.end()), chunk_(chunk) {}
  Expected<size_t> Read(std::span<uint8_t> out) override {
    size_t n = std::min({out.size(), chunk_, in_.size() - pos_});
    std::copy_n(in_.begin() + static_cast<ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    return n;
  }
  Status Write(std::span<const uint8_t> data) override {
    in_.insert(in_.end(), data.begin(), data.end());
    return {};
  }
  void Close() override {}

 private:
  Bytes in_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = 1 + data[0] % 17;
  MemStream in({data + 1, size - 1}, chunk);
  // A small limit keeps the search fast and reaches "short buffer" often.
  FrameReader reader(&in, 4096);
  MemStream echo({}, chunk);
  FrameWriter writer(&echo);
  std::vector<Bytes> bodies;
  RPC rpc;
  for (int frames = 0; frames < 64; frames++) {
    auto got = reader.ReadMsg(&rpc);
    if (!got || !*got) break;
    bodies.push_back(rpc.Marshal());
    if (!writer.WriteMsg(rpc)) abort();
  }
  FrameReader back(&echo, 4096);
  for (const auto& body : bodies) {
    auto got = back.ReadMsg(&rpc);
    if (!got || !*got || rpc.Marshal() != body) abort();
  }
  auto end = back.ReadMsg(&rpc);
  if (!end || *end) abort();
  return 0;
}
