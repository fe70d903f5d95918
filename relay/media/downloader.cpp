#include "relay/media/downloader.h"

#include <utility>

#include "relay/common/global.h"
#include "relay/media/download_manager.h"
#include "relay/media/media_log.h"

namespace corvex::relay::media {

namespace pubsub = network::pubsub;

Downloader::Downloader(DownloadManager* dm, std::string streamID)
    : StreamID(std::move(streamID)), dm_(dm) {
  std::tie(life_, endLife_) = sync::WithCancel(dm_->ctx_);
}

const Error ErrDownloaderRemoved("stream download was stopped and removed");

Downloader::~Downloader() {
  {
    // Leaves the topic, ends the download session and clears the status when still joined
    // (the registry going with its streams joined); a removed downloader never is.
    std::lock_guard lock(mu_);
    if (joinedLocked()) reset();
  }
  // Ends the join context (a child of life_) and the download task's wait; tasks_ then
  // joins both tasks before the state they use goes.
  endLife_();
}

Status Downloader::EnsureJoinStream() {
  std::unique_lock lock(mu_);
  return ensureJoinStream(lock);
}

Expected<std::shared_ptr<m3u8::MediaPlaylist>> Downloader::GetStreamPlaylist() {
  std::unique_lock lock(mu_);
  if (auto st = ensureJoinStream(lock); !st) return Fail(st.error());
  return hlsStrm_->GetStreamPlaylist();
}

void Downloader::WaitForSegment(const sync::Context& ctx, sync::TimePoint until) {
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    added_.notify_all();
  });
  {
    std::unique_lock lock(mu_);
    added_.wait_until(lock, until, [&] {
      if (ctx.Done() || !joinedLocked()) return true;
      auto pl = hlsStrm_->GetStreamPlaylist();
      return pl && *pl && (*pl)->Count() > 0;
    });
  }
  ctx.RemoveOnCancel(wake);
}

Expected<std::shared_ptr<const stream::HLSSegment>> Downloader::GetHLSSegment(
    const std::string& uri) {
  std::unique_lock lock(mu_);
  if (auto st = ensureJoinStream(lock); !st) return Fail(st.error());
  return hlsStrm_->GetHLSSegment(uri);
}

StreamInfo Downloader::GetStreamInfo() {
  std::lock_guard lock(mu_);
  StreamInfo s = FromDescription(StreamID, info_);
  s.Downloading = joinedLocked();
  return s;
}

void Downloader::Stop() {
  std::lock_guard lock(mu_);
  reset();
}

bool Downloader::Joined() {
  std::lock_guard lock(mu_);
  return joinedLocked();
}

size_t Downloader::AssemblersHeld() {
  std::lock_guard lock(mu_);
  return cache_.size();
}

size_t Downloader::BytesHeld() {
  std::lock_guard lock(mu_);
  return cache_.BytesHeld();
}

size_t Downloader::WindowBytesHeld() {
  std::lock_guard lock(mu_);
  return hlsStrm_ ? hlsStrm_->BytesHeld() : 0;
}

void Downloader::setActive(bool active) {
  std::lock_guard g(common::G());
  common::G().Status.GetOrCreateStreamStatus(StreamID).Active = active;
}

Status Downloader::ensureJoinStream(std::unique_lock<std::mutex>& lock) {
  if (joinedLocked()) {
    lastRequested_ = dm_->now();
    return {};
  }
  // The registry's lock comes first: let go of ours, take both, and look again, since
  // another request may have joined meanwhile.
  lock.unlock();
  std::unique_lock registry(dm_->mu_);
  lock.lock();
  if (joinedLocked()) {
    lastRequested_ = dm_->now();
    return {};
  }
  // A downloader that the registry no longer holds (a stop with removal came after the
  // request took it) stays idle: joined, it would be out of reach of make-room, of the
  // stream stop and of the stream list, and would stay subscribed for good.
  if (!dm_->holdsLocked(this)) return Fail(ErrDownloaderRemoved);

  setActive(true);
  dm_->raise<event::EventDownloadStart>(StreamID);
  MediaLog().Infof("Joining live stream {}", StreamID);
  hlsStrm_ = stream::BasicHLSVideoStream::NewBasicHLSVideoStream(
      StreamID, kWindowMinSegments, kWindowMaxSegments, static_cast<size_t>(kStreamByteBudget));
  lastRequested_ = dm_->now();
  dm_->makeRoom(this);
  // A slow subscription must not hold up the registry.
  registry.unlock();

  auto sub = dm_->nw_->RevaDidscribe(StreamID);
  if (!sub) {
    MediaLog().Errorf("Failed to subscribe {}", sub.error());
    reset();
    return Fail(sub.error());
  }
  auto [joinCtx, cancelJoin] = sync::WithCancel(life_);
  cancel_ = [cancelJoin = cancelJoin, s = *sub, nw = dm_->nw_, topic = StreamID] {
    cancelJoin();
    s->Cancel();
    nw->LiveLeave(topic);
  };
  sub_ = *sub;
  const uint64_t join = ++join_;
  Status started = tasks_.Go([this, s = *sub] { download(s); });
  if (started)
    started = tasks_.Go([this, joinCtx = joinCtx, join] { watchTimeout(joinCtx, join); });
  if (!started) {
    // No threads for the join: the request fails, and the subscription goes.
    reset();
    return started;
  }
  return {};
}

void Downloader::download(std::shared_ptr<pubsub::Subscription> sub) {
  while (true) {
    {
      // A task serves the subscription of its own join only.
      std::lock_guard lock(mu_);
      if (sub_ != sub) return;
    }
    auto m = sub->Next(life_);
    if (!m) {
      // A leave cancels the subscription and the node's end cancels the context: both are
      // the normal end of the task.
      if (m.error().Is(network::pubsub::ErrSubscriptionCancelled) || life_.Done()) {
        MediaLog().Debugf("Failed to get next message: {}", m.error());
      } else {
        MediaLog().Errorf("Failed to get next message: {}", m.error());
      }
      return;
    }
    if (!*m) continue;
    const auto& msg = **m;
    auto data = msg->GetData();
    common::proto::StreamMessage sm;
    // The lines of a message that is no stream message spend its sender's budget.
    const std::string from = msg.ReceivedFrom.ToString();
    if (auto st = sm.Unmarshal(data); !st) {
      MediaLog().Limited(from).Errorf("Received invalid data: {}", st.error());
      continue;
    }
    if (auto* seg = std::get_if<common::proto::Segment>(&sm.inner)) {
      MediaLog().Infof("Received slice from {}: {}, #{}, {} bytes, {} of {}", from, seg->name,
                       seg->seq, data.size(), int64_t{seg->part} + 1, seg->totalParts);
      handleSegment(*seg);
    } else if (auto* info = std::get_if<common::proto::StreamInfo>(&sm.inner)) {
      MediaLog().Infof("Received info from {}: {} bytes, \"{}\"", from, data.size(), info->name);
      handleInfo(std::move(*info));
    } else {
      MediaLog().Limited(from).Errorf("Received unexpected stream data type: {}", "<nil>");
    }
  }
}

void Downloader::watchTimeout(sync::Context joinCtx, uint64_t join) {
  while (!joinCtx.WaitFor(kWatchInterval)) {
    std::lock_guard lock(mu_);
    if (join_ != join || !joinedLocked()) return;
    if (dm_->now() - lastRequested_ >= kIdleTimeout) {
      MediaLog().Infof("Closing idle stream {}", StreamID);
      reset();
      return;
    }
  }
}

void Downloader::handleSegment(common::proto::Segment& slice) {
  std::lock_guard lock(mu_);
  if (!joinedLocked()) return;  // a leave overtook the message
  const size_t size = slice.data.size();
  // A repeated slice of a completed segment is counted as a slice, not as a new segment:
  // each segment reaches the window, the status and the download events once.
  SliceResult r = cache_.AddSlice(slice, *hlsStrm_);
  if (!r.taken) return;
  dm_->raise<event::EventDownloadNewSlice>(
      std::make_shared<const event::EventDownloadNewSlicePayload>(
          event::EventDownloadNewSlicePayload{StreamID, size}));
  const auto& seg = r.segment;
  if (!seg) return;
  if (hlsStrm_->HoldsSegment(*seg)) return;  // completed again after its assembler went
  if (auto st = hlsStrm_->AddHLSSegment(seg); !st) {
    MediaLog().Debugf("Segment refused by the window: {} - {}, {} s: {}", seg->Name, seg->SeqNo,
                      seg->Duration, st.error());
    return;
  }
  added_.notify_all();
  MediaLog().Infof(" === Received segment: {} - {}, {} bytes", seg->Name, seg->SeqNo,
                   seg->Data.size());
  {
    std::lock_guard g(common::G());
    auto& st = common::G().Status.GetOrCreateStreamStatus(StreamID);
    st.LastSegmentReceivedAt = common::WallTime::Now();
    st.LastSegmentReceived = seg->Name;
  }
  dm_->raise<event::EventDownloadNewSegment>(
      std::make_shared<const event::EventDownloadNewSegmentPayload>(
          event::EventDownloadNewSegmentPayload{StreamID, seg->Data.size(),
                                                event::DurationMillis(seg->Duration)}));
}

void Downloader::handleInfo(common::proto::StreamInfo info) {
  std::lock_guard lock(mu_);
  info_ = std::move(info);
}

void Downloader::reset() {
  if (cancel_) {
    auto leave = std::move(cancel_);
    cancel_ = nullptr;
    leave();
  }
  if (sub_) {
    sub_->Cancel();
    sub_.reset();
  }
  hlsStrm_.reset();
  added_.notify_all();
  lastRequested_ = {};
  setActive(false);
  dm_->raise<event::EventDownloadEnd>(StreamID);
}

}  // namespace corvex::relay::media
