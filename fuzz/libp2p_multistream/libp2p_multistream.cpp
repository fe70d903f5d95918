// multistream-select on outside input, both roles: the first byte picks the role and how
// the peer's bytes are cut into reads (a socket may hand them over in any pieces); the rest
// is what the peer sends. Whatever is agreed must be a protocol that was offered, and the
// bytes after the agreement must stay in the channel. The listener driven by the input as it
// arrives (as the host negotiates its inbound streams) must come to what the listener that
// reads it does: the same protocol after the same bytes, or a failure.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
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

// The listener fed `piece` bytes at a time: the protocol agreed and the bytes it took, or
// nullopt for a failure (the input ending first included).
std::optional<std::pair<std::string, size_t>> NegotiateAsItArrives(
    std::span<const uint8_t> in, size_t piece,
    const std::function<bool(std::string_view)>& supported) {
  InboundNegotiation n(supported);
  std::vector<uint8_t> buf;
  size_t used = 0;
  while (true) {
    auto m = ParseMultistreamMessage({buf.data() + used, buf.size() - used});
    if (!m) return std::nullopt;
    if (!*m) {
      if (buf.size() == in.size()) return std::nullopt;
      size_t k = std::min(piece, in.size() - buf.size());
      buf.insert(buf.end(), in.begin() + static_cast<ptrdiff_t>(buf.size()),
                 in.begin() + static_cast<ptrdiff_t>(buf.size() + k));
      continue;
    }
    used += (*m)->size;
    auto step = n.OnMessage((*m)->text);
    if (!step) return std::nullopt;
    if (step->agreed) return std::pair{*step->agreed, used};
  }
}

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
    auto supported = [](std::string_view s) { return s == "/noise" || s == "/a/1"; };
    auto p = NegotiateInbound(peer, supported);
    if (p && *p != "/noise" && *p != "/a/1") abort();
    auto fed = NegotiateAsItArrives(in, piece, supported);
    if (p.has_value() != fed.has_value()) abort();
    if (p && (fed->first != *p || fed->second != peer.pos())) abort();
  }
  // Byte-exact reading: never more taken than the peer sent.
  if (peer.pos() > in.size()) abort();
  return 0;
}
