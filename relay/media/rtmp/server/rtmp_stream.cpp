/*
 * Keeps streams by key, attaches readers and writers to them and drops ended ones in a background
 * sweep. Lookup and attachment happen under one hold of mu_, so callers with the same key meet in
 * one stream. Teardown runs in order: the sweep, the streams' tasks, then the writers.
 */
#include "relay/media/rtmp/server/rtmp_stream.h"

#include <fmt/format.h>

#include "relay/media/rtmp/log.h"

namespace corvex::relay::media::rtmp::server {

std::shared_ptr<RtmpStream> RtmpStream::NewRtmpStream() {
  std::shared_ptr<RtmpStream> rs(new RtmpStream());
  // Without its sweeper the streams still serve; those that end are only let go with it.
  if (auto st = rs->sweepTask_.Go([raw = rs.get()](std::stop_token stop) { raw->Sweep(stop); });
      !st) {
    Log(log::Level::kError, "rtmp: no sweeper for ended streams: " + st.error().message());
  }
  return rs;
}

RtmpStream::~RtmpStream() {
  sweepTask_.RequestStop();
  {
    std::lock_guard lock(mu_);
    wake_.notify_all();
  }
  sweepTask_.Wait();
  std::map<std::string, std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock, so that the stops and waits below run without it.
    streams.swap(streams_);
  }
  for (const auto& [key, s] : streams) s->TransStop();
  streamTasks_.Wait();
  for (const auto& [key, s] : streams) {
    for (const auto& [uid, e] : s->GetWs()) e->GetWriter()->Close(Error("closed"));
  }
}

void RtmpStream::HandleReader(std::shared_ptr<av::ReadCloser> r) {
  av::Info info = r->Info();
  Log(log::Level::kDebug, fmt::format("HandleReader: info[{}]", info.String()));
  std::lock_guard lock(mu_);
  std::shared_ptr<Stream> s;
  if (auto it = streams_.find(info.Key); it != streams_.end()) {
    s = it->second;
    s->TransStop();
    std::string id = s->ID();
    // A stream whose ID is set and differs from the reader's UID is replaced under its key;
    // otherwise it is reused.
    if (id != EmptyID && id != info.UID) {
      auto ns = Stream::NewStream(&streamTasks_, s->info());
      s->Copy(*ns);
      s = ns;
      it->second = s;
    }
  } else {
    s = Stream::NewStream(&streamTasks_, info);
    streams_[info.Key] = s;
  }
  s->AddReader(std::move(r));
}

void RtmpStream::HandleWriter(std::shared_ptr<av::WriteCloser> w) {
  av::Info info = w->Info();
  Log(log::Level::kDebug, fmt::format("HandleWriter: info[{}]", info.String()));
  std::lock_guard lock(mu_);
  // An unknown key inserts a null entry, filled through the reference, so a writer may come before
  // its reader.
  auto& s = streams_[info.Key];
  if (!s) s = Stream::NewStream(&streamTasks_, info);
  s->AddWriter(std::move(w));
}

std::map<std::string, std::shared_ptr<Stream>> RtmpStream::GetStreams() const {
  std::lock_guard lock(mu_);
  return streams_;
}

void RtmpStream::CheckAll() {
  for (const auto& [key, s] : GetStreams()) {
    std::lock_guard lock(mu_);
    auto it = streams_.find(key);
    // The lock was free since the snapshot, so the key may be gone or hold a newer stream, which
    // must stay.
    if (it == streams_.end() || it->second != s) continue;
    if (s->CheckAlive() == 0) streams_.erase(it);
  }
}

void RtmpStream::Sweep(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // The predicate is constantly false, so a stray wakeup does not cut the interval short; a
      // stop request does.
      wake_.wait_for(lock, stop, kSweepInterval, [] { return false; });
    }
    if (stop.stop_requested()) return;
    CheckAll();
  }
}

}  // namespace corvex::relay::media::rtmp::server
