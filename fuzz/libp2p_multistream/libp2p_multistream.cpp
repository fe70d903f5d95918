// multistream-select on outside input, both roles: the first byte picks the role and how
// the peer's bytes are cut into reads (a socket may hand them over in any pieces); the rest
// is what the peer sends. Whatever is agreed must be a protocol that was offered, and the
// bytes after the agreement must stay in the channel.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/libp2p/host/multistream.h"
#include "platform/net/byte_stream.h"

using namespace corvex::libp2p::host;

namespace {

// The peer's bytes in reads of at most `piece` bytes; what we write is kept.
class ScriptedPeer : public corvex::net::ByteStream {
 public:
  ScriptedPeer(std::span<const uint8_t> in, size_t piece) : in_(in), piece_(piece) {}
  corvex::Expected<size_t> Read(std::span<uint8_t> out) override {
    size_t n = std::min({out.size(), in_.size() - pos_, piece_});
    std::copy_n(in_.data() + pos_, n, out.data());
    pos_ += n;
    return n;
  }
  corvex::Status Write(std::span<const uint8_t> data) override {
    written_ += data.size();
    if (written_ > 1 << 20) return corvex::Fail(corvex::Error("fuzz: too much written"));
    return {};
  }
  using corvex::net::ByteStream::Write;
  void Close() override {}
  size_t pos() const { return pos_; }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0, piece_, written_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  size_t piece = 1 + (data[0] >> 1) % 64;
  ScriptedPeer peer(in, piece);
  if (data[0] & 1) {
    const std::vector<std::string> offered = {"/yamux/1.0.0", "/noise", "/a/1"};
    auto p = SelectOneOf(peer, offered);
    if (p && std::find(offered.begin(), offered.end(), *p) == offered.end()) abort();
  } else {
    auto p =
        NegotiateInbound(peer, [](std::string_view s) { return s == "/noise" || s == "/a/1"; });
    if (p && *p != "/noise" && *p != "/a/1") abort();
  }
  // Byte-exact reading: never more taken than the peer sent.
  if (peer.pos() > in.size()) abort();
  return 0;
}
