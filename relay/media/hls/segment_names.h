// SegmentNames: the names under which one stream's segments go out, "/<key>/<second>.ts",
// where the second reads as the Unix time (whole seconds, UTC) the segment was cut. Peers
// parse that form, and viewers tell segments apart by it, so no two segments of a stream
// may share a name, not even two cut within one wall-clock second (an encoder's look-ahead
// delivers the last second or two of a broadcast in one burst when it stops, and the flush
// at the end often lands in the second of the previous cut).
//
// The rule: a segment takes the current second, unless that is no later than the second the
// stream's previous segment took; then it takes the second after that one. So the seconds
// rise strictly along a stream, run ahead of the clock only while segments come faster than
// one a second, and fall back to the clock once they come slower. One SegmentNames serves
// every publisher connection of the stream (the RTMP server holds it), so a reconnect
// within the second of the last cut does not reuse its name either. Across restarts of the
// node the names follow the clock again; viewers also compare the segment's sequence
// number and length, so a name met again after a restart is still a new segment.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvex::relay::media::hls {

// The second a name of this form reads as: the digits between its last "/" and ".ts". None
// for a name of any other form (a peer that names its segments otherwise).
std::optional<int64_t> SegmentSecond(std::string_view name);

class SegmentNames {
 public:
  SegmentNames() = default;
  SegmentNames(const SegmentNames&) = delete;
  SegmentNames& operator=(const SegmentNames&) = delete;

  // The name of the next segment of `key`, cut now.
  std::string Next(const std::string& key);
  // The same at `now` (Unix seconds).
  std::string Next(const std::string& key, int64_t now);

 private:
  std::mutex mu_;
  std::optional<int64_t> last_;  // the second the previous segment took
};

}  // namespace corvex::relay::media::hls
