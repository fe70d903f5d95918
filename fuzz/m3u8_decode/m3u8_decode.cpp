// Media playlists read from text, strictly and leniently: decoding must never crash, and
// whatever was read must encode.
#include <cstdint>
#include <string_view>

#include "relay/media/m3u8/playlist.h"

using namespace corvex::relay::media::m3u8;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool strict : {true, false}) {
    auto p = MediaPlaylist::NewMediaPlaylist(0, 2);
    if (!p) return 0;
    (void)(*p)->Decode(text, strict);
    (void)(*p)->Encode();
  }
  (void)FullTimeParse(text);
  return 0;
}
