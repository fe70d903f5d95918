// Downloader: the node's view of one remote live stream. It is either idle or joined; a
// joined downloader holds a sliding HLS window of the stream's last 3 segments, a
// subscription to the stream's live topic, and two tasks: the download task, which
// reassembles the slices of the subscription into segments for the window, and the watch
// task, which leaves the stream after kIdleTimeout without a request.
//
// Every request (EnsureJoinStream, GetStreamPlaylist, GetHLSSegment) joins an idle
// downloader first, refreshes the time of the last request, and answers from the window.
// The description last received on the topic (`Info`) and the segments being reassembled
// stay across leaving and joining; the window does not, so segment URIs change with every
// join.
//
// Each join raises EventDownloadStart and sets the stream's status `Active`; each leave
// (also Stop of an idle downloader) raises EventDownloadEnd and clears it. Each slice
// raises EventDownloadNewSlice; each segment, once completed and new to the window,
// raises EventDownloadNewSegment and sets the stream's last received segment in the status
// (a repeat of a segment, the same name, sequence number and length, raises neither again).
//
// Thread safety: every method may be called from any thread. The downloader's lock guards
// all of its state and is taken after the registry's lock and before G's lock. Events are
// raised with it held, so their handlers must not call back into the download side. A
// downloader is owned by its DownloadManager, which must outlive it. Once the registry has
// removed it (StopDownloader with removal), a request that still holds it is refused with
// ErrDownloaderRemoved instead of joining again; the destructor leaves the stream when it
// is still joined and ends the tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/error/error.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"
#include "relay/common/proto/pb.h"
#include "relay/media/segment_assembler.h"
#include "relay/media/stream/hls_window.h"
#include "relay/media/stream_info.h"
#include "relay/network/pubsub/topic.h"

namespace corvex::relay::media {

class DownloadManager;

// A request on a downloader that the registry no longer holds.
extern const Error ErrDownloaderRemoved;

// A joined stream without requests for this long is left.
inline constexpr std::chrono::seconds kIdleTimeout{300};
// How often the watch task looks at the time of the last request.
inline constexpr std::chrono::seconds kWatchInterval{1};
// Segments a window needs before it hands out a playlist, and the most it holds; it also
// holds at most kStreamByteBudget bytes of segments (segment_assembler.h), so a stream
// costs at most that twice: its window and its segments in progress.
inline constexpr unsigned kWindowMinSegments = 1;
inline constexpr unsigned kWindowMaxSegments = 3;

class Downloader {
 public:
  // *dm must outlive the downloader.
  Downloader(DownloadManager* dm, std::string streamID);
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // The stream ID, which also names the live topic.
  const std::string StreamID;

  // Joins when idle; the error of a failed join (ErrDownloaderRemoved once removed).
  Status EnsureJoinStream();
  // The window's playlist (null until it holds a segment), after joining when idle.
  Expected<std::shared_ptr<m3u8::MediaPlaylist>> GetStreamPlaylist();
  // Waits until the window holds a segment, the downloader is not joined, `until` passes
  // or ctx ends, whichever comes first.
  void WaitForSegment(const sync::Context& ctx, sync::TimePoint until);
  // The window's segment of that URI, or stream::ErrNotFound, after joining when idle.
  Expected<std::shared_ptr<const stream::HLSSegment>> GetHLSSegment(const std::string& uri);
  // StreamID, the description last received, and whether joined.
  StreamInfo GetStreamInfo();
  // Leaves the stream when joined; raises EventDownloadEnd in any case.
  void Stop();

  // Whether joined now; for the registry and for tests.
  bool Joined();
  // Assemblers and slice bytes held for segments in progress, and bytes of the window's
  // segments (0 when not joined).
  size_t AssemblersHeld();
  size_t BytesHeld();
  size_t WindowBytesHeld();

 private:
  friend class DownloadManager;

  // The requests' common first step, with mu_ held by `lock`: joins when not joined and
  // refreshes the time of the last request.
  Status ensureJoinStream(std::unique_lock<std::mutex>& lock);
  void download(std::shared_ptr<network::pubsub::Subscription> sub);
  void watchTimeout(sync::Context joinCtx, uint64_t join);
  void handleSegment(common::proto::Segment& slice);
  void handleInfo(common::proto::StreamInfo info);
  void reset();  // mu_ held
  bool joinedLocked() const { return hlsStrm_ != nullptr; }
  void setActive(bool active);

  std::mutex mu_;
  std::condition_variable added_;  // a segment reached the window, or the join ended
  DownloadManager* dm_;
  common::proto::StreamInfo info_;
  SegmentCache cache_;
  std::unique_ptr<stream::BasicHLSVideoStream> hlsStrm_;
  std::shared_ptr<network::pubsub::Subscription> sub_;
  std::function<void()> cancel_;  // the leave action of the current join
  sync::TimePoint lastRequested_{};
  uint64_t join_ = 0;  // counts joins, so that a watch task knows its own
  // Ended by the destructor: the parent of every join and the bound of the download
  // task's wait, so that no task outlives the downloader.
  sync::Context life_;
  sync::CancelFunc endLife_;
  sync::TaskGroup tasks_;  // last, so that it joins the tasks before anything else goes
};

}  // namespace corvex::relay::media
