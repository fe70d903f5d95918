// A yamux session on outside input: the input's first byte picks our role (client or server)
// and the rest is what the peer sends inside the Noise channel, so frames may span Noise
// frames. Our side opens one stream and writes to it first, and reads every stream the peer
// opens once the input has ended. The session must end cleanly with every stream released
// (LeakSanitizer checks that the stream and session references do not keep each other), and
// a stream must hand out exactly the bytes the peer's Data frames carried for it, in order.
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "fuzz/libp2p_common/secure_pair.h"
#include "platform/libp2p/host/yamux.h"

using namespace corvex::libp2p::host;

namespace {

uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// What the peer's frames say each stream it opened should carry, for a well-formed prefix of
// the input: one record per SYN, in order, with the Data payloads on that id after it.
struct Opened {
  uint32_t id;
  std::vector<uint8_t> data;
};

std::vector<Opened> ExpectedStreams(std::span<const uint8_t> in) {
  std::vector<Opened> out;
  size_t pos = 0;
  while (pos + 12 <= in.size()) {
    const uint8_t* h = in.data() + pos;
    uint32_t id = Be32(h + 4), len = Be32(h + 8);
    uint16_t flags = static_cast<uint16_t>(h[2] << 8 | h[3]);
    if (h[0] != 0 || h[1] > 3) break;
    pos += 12;
    if ((h[1] == 0 || h[1] == 1) && (flags & 1)) out.push_back({id, {}});
    if (h[1] == 0) {
      if (len > in.size() - pos) break;
      for (auto it = out.rbegin(); it != out.rend(); ++it) {
        if (it->id == id) {
          it->data.insert(it->data.end(), in.begin() + pos, in.begin() + pos + len);
          break;
        }
      }
      pos += len;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  bool client = data[0] & 1;
  auto pair = corvex::fuzz::MakeSecurePair();
  auto peer = std::move(pair.theirs);

  std::mutex mu;
  std::vector<std::shared_ptr<YamuxStream>> accepted;
  auto session = YamuxSession::Create(
      std::move(pair.ours), client,
      [&](std::shared_ptr<YamuxStream> s) {
        std::lock_guard lock(mu);
        accepted.push_back(std::move(s));
      },
      nullptr);
  if (!session->Start()) __builtin_trap();
  // What our side writes must be taken off the socket, or our writes would wait for it.
  std::thread drain([&] {
    std::vector<uint8_t> buf(1 << 16);
    while (true) {
      auto n = peer->Read(buf);
      if (!n || *n == 0) break;
    }
  });
  if (auto s = session->OpenStream()) {
    std::vector<uint8_t> hello(1000, 'h');
    (void)(*s)->Write(hello);
  }
  (void)peer->Write(in);
  // The end of the peer's output; our session then ends and closes, which ends the drain.
  (void)peer->tcp().CloseWrite();
  session->Wait();
  drain.join();

  // Streams the peer opened: whatever they still hold must read out without waiting, and a
  // stream that ended with the peer's FIN holds a prefix of what its Data frames carried.
  auto expected = ExpectedStreams(in);
  std::vector<uint8_t> buf(4096);
  for (size_t i = 0; i < accepted.size(); i++) {
    auto& s = accepted[i];
    std::vector<uint8_t> got;
    bool failed = false;
    while (true) {
      auto n = s->Read(buf);
      if (!n) {
        failed = true;
        break;
      }
      if (*n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
    // The k-th accepted stream of an id is the k-th SYN on it.
    size_t k = 0;
    for (size_t j = 0; j < i; j++) k += accepted[j]->id() == s->id();
    const Opened* want = nullptr;
    for (const auto& e : expected) {
      if (e.id == s->id() && k-- == 0) {
        want = &e;
        break;
      }
    }
    if (!want) abort();  // accepted without a SYN
    if (!failed && (got.size() > want->data.size() ||
                    !std::equal(got.begin(), got.end(), want->data.begin()))) {
      abort();
    }
    s->Reset();
  }
  accepted.clear();
  session->Close();
  return 0;
}
