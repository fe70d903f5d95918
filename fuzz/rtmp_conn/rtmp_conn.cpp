// Feeds arbitrary bytes to the server side of a connection after the handshake: the
// command phase, then media reads until the input ends or is refused. Small read sizes
// come from the first byte so that buffer refills land at every offset.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/net/mem_stream.h"
#include "relay/media/rtmp/conn.h"
#include "relay/media/rtmp/conn_server.h"
#include "relay/media/rtmp/log.h"

using namespace corvex::relay::media::rtmp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    SetLogSink([](corvex::relay::media::log::Level, std::string_view) {});
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  size_t max_read = (data[0] & 0x80) ? (data[0] & 0x7F) + 1 : SIZE_MAX;
  corvex::net::MemStream in(std::span<const uint8_t>(data + 1, size - 1), max_read);
  Conn conn(&in, 4096);
  ConnServer server(&conn);
  if (!server.ReadMsg()) return 0;
  ChunkStream cs;
  for (int i = 0; i < 100000; i++) {
    if (!server.Read(&cs)) break;
  }
  (void)conn.Flush();
  return 0;
}
