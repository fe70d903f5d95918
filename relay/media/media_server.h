// MediaServer: the relay node's media front. It keeps the node's own stream description
// in the node's store, serves any stream to local players over HLS, and joins streams on
// request through its download registry.
//
// The node's stream ID is its wallet address, "0x" and 40 lower-case hex digits, fetched
// from the wallet at each use.
//
// Start points the RTMP layers' log lines at the node's "Media" logger (the segmenters
// write to "Segmenter").
//
// HLS routes (HandleHLSPlay), for the node's HTTP server to mount under "/stream/":
//   "/stream/{streamid}.m3u8"      the stream's playlist (version 3, its last 3 segments),
//                                  after joining it and waiting up to kHLSTimeout for a
//                                  first segment; 404 "Stream not found" when none comes,
//                                  404 "Failed to download stream: <error>" when the join
//                                  fails
//   "/stream/{segment_name}.ts"    one segment of a window; the stream is the URI's text
//                                  before its first "_"; 404 "Error getting segment" when
//                                  the join fails or the window does not hold the URI
// A stream ID that is not in the wallet form gets the route's 404 at once and names no
// topic, registry entry or status entry. Error answers are plain text (PlainError).
//
// Thread safety: every method may be called from any thread, the route handlers from many
// at once. Locks: the media server's, then the registry's, then a downloader's, then G's.
// The network, the wallet and the store must outlive the media server.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chain/store/database/database.h"
#include "chain/wallet/wallet.h"
#include "platform/config/reader.h"
#include "platform/error/error.h"
#include "platform/http/handler.h"
#include "platform/http/router.h"
#include "platform/sync/context.h"
#include "relay/event/event_bus.h"
#include "relay/media/dao.h"
#include "relay/media/download_manager.h"
#include "relay/media/live_network.h"
#include "relay/media/stream_info.h"
#include "relay/media/upload_manager.h"

namespace corvex::relay::media {

// The longest time the playlist route waits for a stream's first segment, and how often
// it looks meanwhile.
inline constexpr std::chrono::seconds kHLSTimeout{30};
inline constexpr std::chrono::seconds kHLSPollInterval{2};

extern const Error ErrStreamNotFound;  // "Not found"

// The description limits, in bytes, and their errors.
inline constexpr size_t kMaxNameLen = 100;
inline constexpr size_t kMaxShortDescriptionLen = 100;
inline constexpr size_t kMaxLongDescriptionLen = 500;
inline constexpr size_t kMaxCoverImageLen = 500;
extern const Error ErrNameTooLong;              // "Name must be no longer than 100 characters"
extern const Error ErrShortDescriptionTooLong;  // "Short description must be no longer than
                                                //  100 characters"
extern const Error ErrLongDescriptionTooLong;   // "Description must be no longer than 500
                                                //  characters"
extern const Error ErrCoverImageTooLong;  // "CoverImage url must be no longer than 500 characters"

struct MediaServerOptions {
  // Events go here; null: the process's bus (event::Service()) as it is at construction.
  std::shared_ptr<event::EventBus> bus;
  // The download side's clock of request times; empty: the steady clock.
  NowFunction now;
  std::chrono::milliseconds hlsTimeout = kHLSTimeout;
  std::chrono::milliseconds hlsPollInterval = kHLSPollInterval;
  // Where `rtmp.enabled` and `rtmp.listen_address` are read; null: config::Global().
  config::Reader* config = nullptr;
};

class MediaServer {
 public:
  using Options = MediaServerOptions;

  // *nw, *w and *db must outlive the media server. Its context is a child of `ctx`.
  static std::unique_ptr<MediaServer> NewMediaServer(const sync::Context& ctx, LiveNetwork* nw,
                                                     wallet::Wallet* w, database::Database* db,
                                                     Options options = {});
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  void Start();
  // Cancels the media server's context, which ends every join and download task.
  void Stop();
  void Wait() {}

  // The first too-long field's error (in the order name, short description, long
  // description, cover image), or the store's error; nothing is stored on an error.
  Status SetStreamInfo(const common::proto::StreamInfo& info);
  // The own stream: its ID, whether publishing, and the stored description (empty fields
  // when none can be read).
  StreamInfo GetMyStreamInfo();
  // The own stream's record, a registered stream's (joined or not), or ErrStreamNotFound.
  // Creates no registry entry.
  Expected<StreamInfo> GetStreamInfo(const std::string& streamID);
  // Joins the stream; failures are only logged.
  void DownloadStart(const std::string& streamID);
  // The two HLS routes.
  std::shared_ptr<http::Router> HandleHLSPlay();
  std::vector<StreamInfo> ListStream() { return downloadMgr_->ListStream(); }
  void DownloadStop(const std::string& streamID, bool remove) {
    downloadMgr_->StopDownloader(streamID, remove);
  }
  std::string GetStreamID() { return w_->GetAddressStr(); }

  DownloadManager& downloadMgr() { return *downloadMgr_; }
  UploadManager& uploadMgr() { return *uploadMgr_; }
  DAO& db() { return db_; }
  LiveNetwork* nw() { return nw_; }
  const std::shared_ptr<event::EventBus>& bus() const { return options_.bus; }

  void HandleHTTPPlaylist(http::Response& res, const http::Request& req,
                          const http::RequestInfo& info);
  void HandleHTTPSegment(http::Response& res, const http::Request& req,
                         const http::RequestInfo& info);

 private:
  MediaServer(const sync::Context& ctx, LiveNetwork* nw, wallet::Wallet* w, database::Database* db,
              Options options);

  DAO db_;
  sync::Context ctx_;
  sync::CancelFunc cancel_;
  std::mutex mu_;
  LiveNetwork* nw_;
  wallet::Wallet* w_;
  Options options_;
  std::unique_ptr<UploadManager> uploadMgr_;
  std::unique_ptr<DownloadManager> downloadMgr_;
};

}  // namespace corvex::relay::media
