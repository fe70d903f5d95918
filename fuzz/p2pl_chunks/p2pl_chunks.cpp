// The bytes of a long-lived libp2p channel stream, as a peer may send them. The first
// input byte picks the read pieces (1 to 256 bytes, cycling through the next bytes' low
// bits) and the message limit; the rest is the stream. The reassembler must never gather
// a message past its limit and must stop for good at an impossible header. A second pass
// feeds the same stream in one piece: it must deliver the same messages, since where the
// reads end must not matter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "chain/p2pl/transport/buffer/reassembler.h"

using namespace corvex::p2pl::transport::buffer;

namespace {

struct Outcome {
  std::vector<std::vector<uint8_t>> messages;
  bool failed = false;
};

Outcome Run(std::span<const uint8_t> stream, std::span<const uint8_t> pieces, int64_t limit) {
  Reassembler r(limit);
  Outcome out;
  auto deliver = [&](std::vector<uint8_t> m) {
    if (limit > 0 && static_cast<int64_t>(m.size()) > limit) std::abort();
    out.messages.push_back(std::move(m));
    return true;
  };
  size_t at = 0, k = 0;
  while (at < stream.size()) {
    size_t step = pieces.empty() ? stream.size() : 1 + pieces[k++ % pieces.size()];
    if (step > stream.size() - at) step = stream.size() - at;
    if (!r.Feed(stream.subspan(at, step), deliver)) {
      out.failed = true;
      break;
    }
    at += step;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> stream(data + 1, size - 1);
  const int64_t limit = (mode & 0x80) ? 20000 : 0;
  std::span<const uint8_t> pieces =
      stream.first(std::min<size_t>(stream.size(), 1 + (mode & 0x0f)));
  auto split = Run(stream, pieces, limit);
  auto whole = Run(stream, {}, limit);
  if (split.messages != whole.messages || split.failed != whole.failed) std::abort();
  return 0;
}
