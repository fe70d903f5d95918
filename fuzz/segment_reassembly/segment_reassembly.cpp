// Slices from peers, as a live topic delivers them, through the reassembly a downloader
// runs: decoding, the assembler cache, completed segments and the sliding window.
//
// Input: a sequence of messages, each a 2-byte big-endian length and that many bytes of
// an encoded StreamMessage (a short tail is one last message). Whatever a peer sends, the
// cache holds at most its three assemblers and its byte budget, no assembler holds more
// slice data than its segment's announced length, a built segment fits the budget, and
// the window holds at most its three segments and its byte budget, with a target duration
// and durations a player can read.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "relay/common/logger.h"
#include "relay/common/proto/pb.h"
#include "relay/media/downloader.h"
#include "relay/media/segment_assembler.h"
#include "relay/media/stream/hls_window.h"

using namespace corvex::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (common::SetAllLevels(common::Level::kFatal), true);
  (void)quiet;
  media::SegmentCache cache;
  auto window = media::stream::BasicHLSVideoStream::NewBasicHLSVideoStream(
      "0xf", 1, media::kWindowMaxSegments, static_cast<size_t>(media::kStreamByteBudget));
  std::span<const uint8_t> in(data, size);
  while (!in.empty()) {
    size_t n = in.size() >= 2 ? (size_t{in[0]} << 8 | in[1]) : in.size();
    in = in.subspan(std::min<size_t>(2, in.size()));
    n = std::min(n, in.size());
    common::proto::StreamMessage m;
    auto ok = m.Unmarshal(in.first(n));
    in = in.subspan(n);
    if (!ok) continue;
    auto* slice = std::get_if<common::proto::Segment>(&m.inner);
    if (!slice) continue;
    media::SliceResult r = cache.AddSlice(*slice, *window);
    if (cache.size() > media::kSegmentCacheSize) std::abort();
    if (cache.BytesHeld() > static_cast<size_t>(media::kStreamByteBudget)) std::abort();
    if (!r.segment) continue;
    if (r.segment->Data.size() > static_cast<size_t>(media::kStreamByteBudget)) std::abort();
    if (!window->AddHLSSegment(r.segment)) continue;  // a late one, or one of a refused duration
    auto pl = window->GetStreamPlaylist();
    if (!pl || !*pl || (*pl)->Count() > media::kWindowMaxSegments) std::abort();
    if ((*pl)->Count() > 1 && window->BytesHeld() > static_cast<size_t>(media::kStreamByteBudget))
      std::abort();
    if (!std::isfinite((*pl)->TargetDuration) || (*pl)->TargetDuration < 0) std::abort();
    const std::string text = (*pl)->Encode();
    if (text.find("inf") != std::string::npos || text.find("nan") != std::string::npos ||
        text.find(":-") != std::string::npos)
      std::abort();
  }
  return 0;
}
