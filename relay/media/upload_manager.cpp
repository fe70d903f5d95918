#include "relay/media/upload_manager.h"

#include <climits>

#include "chain/store/database/database.h"
#include "platform/net/host_port.h"
#include "relay/common/global.h"
#include "relay/common/wall_time.h"
#include "relay/media/media_log.h"
#include "relay/media/media_server.h"
#include "relay/media/slices.h"

namespace corvex::relay::media {
namespace {

// The segmenters' lines go to the node's "Segmenter" logger.
log::Sink SegmenterSink() {
  static const common::Logger logger("Segmenter");
  return LoggerSink(&logger);
}

std::shared_ptr<const dozize::proto::StreamDescription> Description(
    const common::proto::StreamInfo& info) {
  auto d = std::make_shared<dozize::proto::StreamDescription>();
  d->name = info.name;
  d->short_description = info.short_description;
  d->long_description = info.long_description;
  d->cover_image = info.cover_image;
  return d;
}

}  // namespace

Expected<net::Endpoint> ParseListenAddress(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  std::string host = hp->first;
  if (host.empty()) host = "0.0.0.0";
  if (host == "localhost") host = "127.0.0.1";
  net::Endpoint e{host, hp->second};
  if (auto sa = net::SockaddrOf(e); !sa) return Fail(sa.error());
  return e;
}

UploadManager::UploadManager(MediaServer* ms, config::Reader* config)
    : ms_(ms), config_(config ? config : &config::Global()) {
  rtmpServer_ = std::make_unique<rtmp::server::Server>(
      ms_->GetStreamID(), rtmp::server::RtmpStream::NewRtmpStream(), SegmenterSink());
  rtmpServer_->OnRTMPAccepted([this] { onAccepted(); });
  rtmpServer_->OnRTMPClosed([this] { onClosed(); });
  rtmpServer_->OnNewTS([this](hls::TSItem item) { onNewTS(std::move(item)); });
}

UploadManager::~UploadManager() {
  {
    std::lock_guard lock(listenerMu_);
    stopping_ = true;
    if (listener_) listener_->Close();
  }
  rtmpTask_.Wait();
  // The segmenters' hooks reach this object: end them while it is whole.
  rtmpServer_.reset();
}

Status UploadManager::SetStreamInfo(const common::proto::StreamInfo& info) {
  std::lock_guard lock(mu_);
  return ms_->db().SaveStreamInfo(info);
}

std::string UploadManager::GetStreamID() { return ms_->GetStreamID(); }

std::optional<net::Endpoint> UploadManager::RtmpAddr() const {
  std::lock_guard lock(listenerMu_);
  if (!listener_) return std::nullopt;
  return listener_->addr();
}

void UploadManager::Start() {
  if (!config_->GetBool("rtmp.enabled")) return;
  if (auto st = rtmpTask_.Go([this] { runRtmpServer(); }); !st)
    MediaLog().Fatal(st.error().message());
}

void UploadManager::runRtmpServer() {
  const std::string addr = config_->GetString("rtmp.listen_address");
  MediaLog().Infof("RTMP Server listening on rtmp://{}", addr);
  {
    std::lock_guard lock(common::G());
    common::G().Status.Publish.Enabled = true;
    common::G().Status.Publish.ListeningAddress = addr;
  }
  auto ep = ParseListenAddress(addr);
  if (!ep) MediaLog().Fatal(ep.error().message());
  auto l = net::TcpListener::Listen(*ep);
  if (!l) MediaLog().Fatal(l.error().message());
  net::TcpListener* listener = nullptr;
  {
    std::lock_guard lock(listenerMu_);
    listener_ = std::move(*l);
    listener = listener_.get();
    if (stopping_) listener_->Close();
  }
  Error err = rtmpServer_->Serve(*listener);
  bool stopping;
  {
    std::lock_guard lock(listenerMu_);
    stopping = stopping_;
  }
  // Closing the listener at shutdown is no failure to report.
  if (!stopping) MediaLog().Errorf("Failed to start RTMP server: {}", err);
}

void UploadManager::onAccepted() {
  publishing_.store(true);
  auto stored = ms_->db().GetStreamInfo();
  std::shared_ptr<const dozize::proto::StreamDescription> d;
  if (stored && (!stored->name.empty() || !stored->short_description.empty() ||
                 !stored->long_description.empty())) {
    d = Description(*stored);
  } else {
    d = std::make_shared<dozize::proto::StreamDescription>();
  }
  ms_->bus()->Trigger<event::EventPublishStart>(d);
}

void UploadManager::onClosed() {
  publishing_.store(false);
  ms_->bus()->Trigger<event::EventPublishEnd>(event::NoPayload{});
}

void UploadManager::onNewTS(hls::TSItem item) {
  MediaLog().Infof("Received RTMP segment: name: {}, len(data): {}, duration: {}, seq: {}\n",
                   item.Name, item.Data.size(), item.Duration, item.SeqNum);
  {
    std::lock_guard lock(common::G());
    common::G().Status.Publish.LastSegmentPublishedAt = common::WallTime::Now();
    common::G().Status.Publish.LastSegmentPublished = item.Name;
  }
  const std::string topic = ms_->GetStreamID();
  const size_t size = item.Data.size();
  if (size > static_cast<size_t>(INT32_MAX)) {
    // A slice announces its segment's length in 32 bits: such a segment cannot go out, and
    // it is not counted as published. The description still goes out below.
    MediaLog().Errorf("Segment too long to publish: name: {}, len(data): {}, most: {}", item.Name,
                      size, INT32_MAX);
  } else {
    // The segment is ours: a segment of one slice moves into it.
    auto slices = SegmentToSlices(item.Name, static_cast<uint64_t>(item.SeqNum), item.Duration,
                                  std::move(item.Data), kSliceSize);
    for (auto& slice : slices) {
      common::proto::StreamMessage msg;
      msg.inner = std::move(slice);
      // Into the room made ready after the last segment, so that the cut does not wait for
      // fresh memory; the encoding goes out as it is.
      std::vector<uint8_t> bytes = std::move(sliceRoom_);
      msg.MarshalTo(bytes);
      MediaLog().Infof("publishing slice {}", bytes.size());
      ms_->nw()->LivePublish(topic, std::move(bytes));
    }
    ms_->bus()->Trigger<event::EventPublishNewSegment>(static_cast<uint64_t>(size));
  }
  // The next slice's room, touched now, between cuts: the published encodings stay with
  // the overlay's cache of recent messages, so every slice needs memory of its own.
  sliceRoom_.clear();
  sliceRoom_.resize(std::min<size_t>(std::max(size + size / 8, kSliceRoom), kSliceSize + 1024));
  sliceRoom_.clear();

  common::proto::StreamInfo desc;
  if (auto stored = ms_->db().GetStreamInfo()) {
    desc = std::move(*stored);
  } else if (!stored.error().Is(store::ErrKeyNotFound)) {
    MediaLog().Infof("Error gettting stream info: {}", stored.error());
    return;
  }
  common::proto::StreamInfo out;
  out.name = desc.name;
  out.short_description = desc.short_description;
  out.long_description = desc.long_description;
  out.cover_image = desc.cover_image;
  common::proto::StreamMessage msg;
  msg.inner = out;
  auto bytes = msg.Marshal();
  MediaLog().Infof("publishing info {}", bytes.size());
  ms_->nw()->LivePublish(topic, bytes);
  ms_->bus()->Trigger<event::EventPublishInfoUpdate>(Description(out));
}

}  // namespace corvex::relay::media
