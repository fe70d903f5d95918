/*
 * Joins three parts under one cancellable context: the node's stored stream description, the
 * upload manager and the download registry. A description is checked against the length limits,
 * saved through the upload manager and read back from the store, while Online is taken live from
 * the upload manager. Other streams are looked up or joined through the registry. Both managers
 * are built in the constructor, and Stop cancels the context without destroying either of them.
 */
#include "relay/media/media_server.h"

#include "relay/media/media_log.h"
#include "relay/media/rtmp/log.h"
#include "relay/media/stream_id.h"

namespace corvex::relay::media {

const Error ErrStreamNotFound("Not found");
const Error ErrNameTooLong("Name must be no longer than 100 characters");
const Error ErrShortDescriptionTooLong("Short description must be no longer than 100 characters");
const Error ErrLongDescriptionTooLong("Description must be no longer than 500 characters");
const Error ErrCoverImageTooLong("CoverImage url must be no longer than 500 characters");

std::unique_ptr<MediaServer> MediaServer::NewMediaServer(const sync::Context& ctx, LiveNetwork* nw,
                                                         wallet::Wallet* w, database::Database* db,
                                                         Options options) {
  return std::unique_ptr<MediaServer>(new MediaServer(ctx, nw, w, db, std::move(options)));
}

MediaServer::MediaServer(const sync::Context& ctx, LiveNetwork* nw, wallet::Wallet* w,
                         database::Database* db, Options options)
    : db_(db), nw_(nw), w_(w), options_(std::move(options)) {
  std::tie(ctx_, cancel_) = sync::WithCancel(ctx);
  // Settled before the managers exist: the upload manager is handed `this`, and the download
  // manager is given options_.bus just below.
  if (!options_.bus) options_.bus = event::Service();
  uploadMgr_ = std::make_unique<UploadManager>(this, options_.config);
  downloadMgr_ = std::make_unique<DownloadManager>(
      ctx_, nw_, DownloadManager::Options{options_.bus, options_.now});
}

MediaServer::~MediaServer() {
  // The RTMP side first: its hooks use the store, the network and the bus.
  uploadMgr_.reset();
  // Cancelled before the registry goes, so that its tasks are already told to end when it is
  // destroyed.
  cancel_();
  downloadMgr_.reset();
}

void MediaServer::Start() {
  // The RTMP layers log to the node's "Media" logger from the first connection on.
  rtmp::SetLogSink(LoggerSink(&MediaLog()), LimitedLoggerSink(&MediaLog()));
  MediaLog().Info("Starting media server...");
  uploadMgr_->Start();
}

void MediaServer::Stop() { cancel_(); }

Status MediaServer::SetStreamInfo(const common::proto::StreamInfo& info) {
  // size() counts bytes: 100 pass and 101 fail, so 34 three-byte UTF-8 characters (102 bytes) are
  // refused.
  if (info.name.size() > kMaxNameLen) return Fail(ErrNameTooLong);
  if (info.short_description.size() > kMaxShortDescriptionLen)
    return Fail(ErrShortDescriptionTooLong);
  if (info.long_description.size() > kMaxLongDescriptionLen) return Fail(ErrLongDescriptionTooLong);
  if (info.cover_image.size() > kMaxCoverImageLen) return Fail(ErrCoverImageTooLong);
  if (auto st = uploadMgr_->SetStreamInfo(info); !st) {
    MediaLog().Errorf("Failed to save stream info: {}", st.error());
    return st;
  }
  return {};
}

StreamInfo MediaServer::GetMyStreamInfo() {
  auto desc = db_.GetStreamInfo();
  // A read error gives an empty description, so the caller still gets a record with the ID and
  // Online.
  StreamInfo s = FromDescription(GetStreamID(), desc ? *desc : common::proto::StreamInfo{});
  s.Online = uploadMgr_->Publishing();
  return s;
}

Expected<StreamInfo> MediaServer::GetStreamInfo(const std::string& streamID) {
  std::lock_guard lock(mu_);
  // Runs with mu_ held, so GetMyStreamInfo must not lock mu_ itself: std::mutex is not recursive.
  if (streamID == GetStreamID()) return GetMyStreamInfo();
  if (auto d = downloadMgr_->GetDownloader(streamID)) return d->GetStreamInfo();
  return Fail(ErrStreamNotFound);
}

void MediaServer::DownloadStart(const std::string& streamID) {
  // Checked before GetOrCreateDownloader, which would otherwise register an entry under a
  // malformed ID.
  if (!ValidStreamID(streamID)) {
    MediaLog().Errorf("Failed to start download of {:?}: {}", streamID, ErrInvalidStreamID);
    return;
  }
  // A failed join has logged its reason.
  (void)downloadMgr_->GetOrCreateDownloader(streamID)->EnsureJoinStream();
}

}  // namespace corvex::relay::media
