// One publisher's connection to the relay node's RTMP ingest, whole: the handshake, the
// command phase, then every message through the stream registry and its cache into the
// HLS segmenter, until the input ends. The input's first byte sets the largest read
// (bit 7 set: (bits 0-6) + 1 bytes, so that refills land at every offset) and, with bit 6
// set, that the input carries its own handshake; otherwise the rest is what the client
// sends after a plain handshake (C0 3, C1 with a zero version, C2), which is put in front.
// Nothing may crash or hang, and the publisher's end always reaches the close hook.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/net/mem_stream.h"
#include "relay/media/rtmp/log.h"
#include "relay/media/rtmp/server/rtmp_stream.h"
#include "relay/media/rtmp/server/server.h"

namespace {

using namespace corvex::relay::media;

constexpr size_t kHandshakeBytes = 1 + 1536 + 1536;

// The input as a connection whose reads on other threads than the one that made it wait
// until Open: over TCP the media comes after the publisher's segmenter is attached, and
// from memory the stream task would otherwise read it all before.
class GatedStream : public corvex::net::MemStream {
 public:
  using MemStream::MemStream;
  corvex::Expected<size_t> Read(std::span<uint8_t> out) override {
    if (std::this_thread::get_id() != owner_) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return open_; });
    }
    return MemStream::Read(out);
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  const std::thread::id owner_ = std::this_thread::get_id();
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    rtmp::SetLogSink([](log::Level, std::string_view) {});
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const size_t max_read = (data[0] & 0x80) ? (data[0] & 0x7F) + 1 : SIZE_MAX;
  std::vector<uint8_t> input;
  if ((data[0] & 0x40) == 0) {
    input.assign(kHandshakeBytes, 0);
    input[0] = 3;
  }
  input.insert(input.end(), data + 1, data + size);

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  {
    rtmp::server::Server server("0x00000000000000000000000000000000000000aa",
                                rtmp::server::RtmpStream::NewRtmpStream(),
                                [](log::Level, std::string_view) {});
    server.OnRTMPClosed([&] {
      std::lock_guard lock(mu);
      closed = true;
      cv.notify_all();
    });
    server.OnNewTS([](hls::TSItem) {});
    auto conn = std::make_shared<GatedStream>(input, max_read);
    server.ServeConn(conn);
    conn->Open();
    // A publisher accepted: its reader meets the input's end, which ends its stream and
    // then the segmenter, whose close hook runs last.
    if (server.Active()) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return closed; });
    }
  }
  return 0;
}
