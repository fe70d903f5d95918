// DownloadManager: the registry of the streams local players ask for, one Downloader per
// stream ID ever asked for, of which at most kMaxJoined are joined at once: joining one
// more leaves the one requested least recently.
//
// The registry makes no check of stream IDs: the routes and the API that take them from
// outside check them first (ValidStreamID, stream_id.h).
//
// Thread safety: every method may be called from any thread. The registry's lock comes
// before any downloader's lock; only its holder takes more than one downloader lock.
// The network (*nw) must outlive the registry; the registry's context bounds every join.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sync/context.h"
#include "relay/event/event_bus.h"
#include "relay/media/downloader.h"
#include "relay/media/live_network.h"
#include "relay/media/stream_info.h"

namespace corvex::relay::media {

inline constexpr size_t kMaxJoined = 2;

using NowFunction = std::function<sync::TimePoint()>;

class DownloadManager {
 public:
  struct Options {
    // Events go here; null: none are raised.
    std::shared_ptr<event::EventBus> bus;
    // The clock of request times and idle leaving; empty: the steady clock.
    NowFunction now;
  };

  // Joins live under `ctx` (the media server's context) and subscribe through *nw.
  DownloadManager(const sync::Context& ctx, LiveNetwork* nw, Options options);
  ~DownloadManager();
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // The stream's downloader, created idle when missing.
  std::shared_ptr<Downloader> GetOrCreateDownloader(const std::string& streamID);
  // The stream's downloader, or null.
  std::shared_ptr<Downloader> GetDownloader(const std::string& streamID);
  // Stops the stream's downloader when there is one, and forgets it when `remove` is set.
  void StopDownloader(const std::string& streamID, bool remove);
  // One record per downloader, joined or not, in no particular order.
  std::vector<StreamInfo> ListStream();

 private:
  friend class Downloader;

  // With mu_ held. The joined downloaders, `self` (whose lock the caller holds) included
  // when joined, and the same latest request first.
  std::vector<Downloader*> toActiveDownloaderList(Downloader* self);
  std::vector<Downloader*> toSortedDownloaderList(Downloader* self);
  // With mu_ and self's lock held: leaves all but self and the one requested most
  // recently before it.
  void makeRoom(Downloader* self);
  // With mu_ held: whether d is the registry's downloader of its stream.
  bool holdsLocked(const Downloader* d) const {
    auto it = downloaders_.find(d->StreamID);
    return it != downloaders_.end() && it->second.get() == d;
  }

  sync::TimePoint now() const { return now_ ? now_() : sync::Clock::now(); }
  template <event::Event K>
  void raise(const event::PayloadOf<K>& payload) const {
    if (bus_) bus_->Trigger<K>(payload);
  }

  std::mutex mu_;
  sync::Context ctx_;
  LiveNetwork* nw_;
  std::shared_ptr<event::EventBus> bus_;
  NowFunction now_;
  std::map<std::string, std::shared_ptr<Downloader>> downloaders_;
};

}  // namespace corvex::relay::media
