#include "relay/media/download_manager.h"

#include <algorithm>

#include "relay/media/media_log.h"

namespace corvex::relay::media {

DownloadManager::DownloadManager(const sync::Context& ctx, LiveNetwork* nw, Options options)
    : ctx_(ctx), nw_(nw), bus_(std::move(options.bus)), now_(std::move(options.now)) {}

DownloadManager::~DownloadManager() {
  std::map<std::string, std::shared_ptr<Downloader>> gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(downloaders_);
  }
  // Each downloader ends its tasks as it goes, outside the registry's lock.
}

std::shared_ptr<Downloader> DownloadManager::GetOrCreateDownloader(const std::string& streamID) {
  std::lock_guard lock(mu_);
  auto& d = downloaders_[streamID];
  if (!d) d = std::make_shared<Downloader>(this, streamID);
  return d;
}

std::shared_ptr<Downloader> DownloadManager::GetDownloader(const std::string& streamID) {
  std::lock_guard lock(mu_);
  auto it = downloaders_.find(streamID);
  return it == downloaders_.end() ? nullptr : it->second;
}

void DownloadManager::StopDownloader(const std::string& streamID, bool remove) {
  std::shared_ptr<Downloader> removed;
  {
    std::lock_guard lock(mu_);
    auto it = downloaders_.find(streamID);
    if (it == downloaders_.end()) return;
    it->second->Stop();
    if (remove) {
      removed = std::move(it->second);
      downloaders_.erase(it);
    }
  }
  // A removed downloader joins its ended tasks here, without the registry's lock; a
  // request that still holds it keeps it until that request is done.
}

std::vector<StreamInfo> DownloadManager::ListStream() {
  std::lock_guard lock(mu_);
  std::vector<StreamInfo> out;
  out.reserve(downloaders_.size());
  for (auto& [id, d] : downloaders_) out.push_back(d->GetStreamInfo());
  return out;
}

std::vector<Downloader*> DownloadManager::toActiveDownloaderList(Downloader* self) {
  std::vector<Downloader*> out;
  if (self->joinedLocked()) out.push_back(self);
  for (auto& [id, d] : downloaders_) {
    if (d.get() == self) continue;
    std::lock_guard lock(d->mu_);
    if (d->joinedLocked()) out.push_back(d.get());
  }
  return out;
}

std::vector<Downloader*> DownloadManager::toSortedDownloaderList(Downloader* self) {
  auto list = toActiveDownloaderList(self);
  std::vector<std::pair<sync::TimePoint, Downloader*>> keyed;
  keyed.reserve(list.size());
  for (Downloader* d : list) {
    if (d == self) {
      keyed.emplace_back(d->lastRequested_, d);
    } else {
      std::lock_guard lock(d->mu_);
      keyed.emplace_back(d->lastRequested_, d);
    }
  }
  // Stable, with self first: on equal times the joining stream keeps its place.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  list.clear();
  for (auto& [t, d] : keyed) list.push_back(d);
  return list;
}

void DownloadManager::makeRoom(Downloader* self) {
  auto sorted = toSortedDownloaderList(self);
  // The joining stream always stays, whatever the clock says.
  auto it = std::find(sorted.begin(), sorted.end(), self);
  if (it != sorted.end() && it != sorted.begin()) std::rotate(sorted.begin(), it, it + 1);
  for (size_t i = kMaxJoined; i < sorted.size(); i++) {
    Downloader* d = sorted[i];
    MediaLog().Infof("Closing active stream {} to make room for new stream {}", d->StreamID,
                     self->StreamID);
    std::lock_guard lock(d->mu_);
    d->reset();
  }
}

}  // namespace corvex::relay::media
