// Feeds arbitrary bytes to the server side of websocket framing as a client's frames,
// read in small pieces, and checks that the stream ends cleanly with no more data than
// was given and that every frame it writes back (pongs, closes) is a well-formed
// unmasked frame.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "platform/http/websocket_server.h"
#include "platform/net/mem_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvex;
  size_t split = size ? data[0] % 8 : 0;  // part of the input arrives with the handshake
  if (split > size) split = size;
  std::string buffered(reinterpret_cast<const char*>(data), split);
  net::MemStream conn(std::span<const uint8_t>(data + split, size - split), 7);
  auto ws = http::ServerWebSocketStream(conn, buffered);
  size_t total = 0;
  uint8_t buf[100];
  for (;;) {
    auto n = ws->Read(buf);
    if (!n || *n == 0) break;
    total += *n;
  }
  if (total > size) std::abort();
  auto out = conn.Output();
  size_t pos = 0;
  while (pos < out.size()) {
    if (pos + 2 > out.size()) std::abort();
    uint8_t op = out[pos] & 0x0F;
    if ((out[pos] & 0x80) == 0 || (out[pos + 1] & 0x80) != 0) std::abort();
    if (op != 0x8 && op != 0xA) std::abort();
    size_t len = out[pos + 1] & 0x7F;
    if (len > 125) std::abort();
    pos += 2 + len;
  }
  if (pos != out.size()) std::abort();
  return 0;
}
