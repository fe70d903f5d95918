/*
 * Relieves an overfull packet queue by rotating it: packets come off the head, and those worth
 * keeping go back in at the tail, with a log line before and after.
 */
#include "relay/media/hls/drop_pass.h"

#include <fmt/format.h>

namespace corvex::relay::media::hls {

void DropPass(sync::Chan<av::Packet>& queue, const av::Info& info, const log::Sink& log) {
  if (log) log(log::Level::kWarn, fmt::format("[{}] packet queue max!!!", info.String()));
  for (int i = 0; i < kDropExamine; i++) {
    auto p = queue.TryRecv();
    if (!p) break;
    if (p->IsAudio) {
      if (queue.Size() > 510) {
        queue.TryRecv();
      } else {
        queue.TrySend(std::move(*p));
      }
    } else if (p->IsVideo) {
      const auto* vh = p->VideoHeader();
      // A video packet without a parsed header is dropped like an inter frame.
      if (vh && (vh->IsKeyFrame() || vh->IsSeq())) queue.TrySend(std::move(*p));
      if (queue.Size() > 502) queue.TryRecv();
    }
    // data messages are dropped
  }
  if (log) log(log::Level::kDebug, fmt::format("packet queue len: {}", queue.Size()));
}

}  // namespace corvex::relay::media::hls
