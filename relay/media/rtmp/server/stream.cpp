/*
 * Pumps packets from a stream's current reader through its cache to the filed writers, on one task
 * per attached reader. AddReader starts the loop in TransStart, and closeInter is its common exit,
 * also used when no task could be started. The reader, writer map, start flag and generation
 * change under one mutex, while reads, writes and closes run outside it on snapshots or copied
 * pointers. Sweeping, stopping and copying may therefore overlap the pump, and RemoveWriter
 * decides who owns a writer's removal.
 */
#include "relay/media/rtmp/server/stream.h"

#include <fmt/format.h>

#include "relay/media/rtmp/log.h"

namespace corvex::relay::media::rtmp::server {

std::shared_ptr<Stream> Stream::NewStream(sync::TaskGroup* tasks, av::Info info) {
  return std::shared_ptr<Stream>(new Stream(tasks, std::move(info)));
}

void Stream::AddReader(std::shared_ptr<av::ReadCloser> r) {
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    r_ = r;
    generation = ++generation_;
    // Set here rather than by the task, so that the sweep never finds a reader attached
    // and not started.
    isStart_.store(true);
  }
  // The task holds `self`, so the stream outlives its last outside owner until the loop ends.
  auto started =
      tasks_->Go([self = shared_from_this(), r, generation] { self->TransStart(r, generation); });
  if (!started) {
    // No thread to carry the publisher's packets: it is closed as one that ended.
    closeInter(generation);
    r->Close(started.error());
  }
}

void Stream::AddWriter(std::shared_ptr<av::WriteCloser> w) {
  av::Info wi = w->Info();
  bool orphan = false;
  {
    std::lock_guard lock(mu_);
    // Checked under the lock that closeInter clears the flag under: the writer is either filed in
    // time to be collected there or seen as an orphan here. With no reader yet (`r_` null) it is
    // filed and waits.
    orphan = wi.Inter && r_ != nullptr && !isStart_.load();
    if (!orphan) ws_[wi.UID] = std::make_shared<PackWriterCloser>(w);
  }
  if (orphan) {
    Log(log::Level::kDebug,
        fmt::format("[{}] publisher already closed, closing writer", wi.String()));
    w->Close(Error("closed"));
  }
}

bool Stream::RemoveWriter(const std::string& uid, const std::shared_ptr<PackWriterCloser>& e) {
  std::lock_guard lock(mu_);
  auto it = ws_.find(uid);
  // Comparing the entry as well as the UID keeps a stale snapshot from removing a newer writer
  // filed under the same UID.
  if (it == ws_.end() || it->second != e) return false;
  ws_.erase(it);
  return true;
}

void Stream::TransStart(std::shared_ptr<av::ReadCloser> r, uint64_t generation) {
  Log(log::Level::kDebug, "TransStart: " + info().String());
  av::Packet p;
  auto running = [&] {
    std::lock_guard lock(mu_);
    return generation_ == generation && isStart_.load();
  };
  while (running()) {
    if (auto s = r->Read(p); !s) break;
    cache_.Write(p);
    for (const auto& [uid, e] : GetWs()) {
      const auto& w = e->GetWriter();
      if (e->init()) {
        av::Packet copy = p;
        if (auto s = w->Write(copy); !s) {
          Log(log::Level::kDebug, fmt::format("[{}] write packet error: {}, remove",
                                              w->Info().String(), s.error().message()));
          RemoveWriter(uid, e);
        }
      } else {
        if (auto s = cache_.Send(*w); !s) {
          Log(log::Level::kDebug, fmt::format("[{}] send cache packet error: {}, remove",
                                              w->Info().String(), s.error().message()));
          RemoveWriter(uid, e);
        } else {
          // Set only after the cache went out whole. A writer added between packets 5 and 6 gets
          // the cache at 6 and its first direct Write at 7.
          e->set_init();
        }
      }
    }
  }
  closeInter(generation);
}

void Stream::closeInter(uint64_t generation) {
  std::shared_ptr<av::ReadCloser> r;
  std::vector<std::shared_ptr<av::WriteCloser>> closing;
  {
    std::lock_guard lock(mu_);
    // A newer reader owns the stream now; its own task ends it.
    if (generation_ != generation) return;
    isStart_.store(false);
    // `r_` is kept after the end, so ID() still gives the last reader's UID and AddWriter can tell
    // an ended stream from one never started.
    r = r_;
    for (auto it = ws_.begin(); it != ws_.end();) {
      const auto& w = it->second->GetWriter();
      if (w->Info().Inter) {
        closing.push_back(w);
        it = ws_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (r) Log(log::Level::kDebug, fmt::format("[{}] publisher closed", r->Info().String()));
  // Closed after the lock is released, since `mu_` is not recursive and a Close that came back
  // into the stream would deadlock.
  for (const auto& w : closing) {
    w->Close(Error("closed"));
    Log(log::Level::kDebug, fmt::format("[{}] player closed and remove\n", w->Info().String()));
  }
}

void Stream::TransStop() {
  Log(log::Level::kDebug, "TransStop: " + info().Key);
  std::shared_ptr<av::ReadCloser> r;
  {
    std::lock_guard lock(mu_);
    if (isStart_.load()) r = r_;
    isStart_.store(false);
  }
  // The loop tests the flag only between reads, so the reader is closed too. A second call finds
  // the flag cleared and closes nothing.
  if (r) r->Close(Error("stop old"));
}

int Stream::CheckAlive() {
  int n = 0;
  std::shared_ptr<av::ReadCloser> r;
  {
    std::lock_guard lock(mu_);
    if (isStart_.load()) r = r_;
  }
  if (r) {
    if (r->Alive()) {
      n = 1;
    } else {
      r->Close(Error("read timeout"));
    }
  }
  for (const auto& [uid, e] : GetWs()) {
    const auto& w = e->GetWriter();
    // In a stream that is not started, dead writers stay and count: two writers, one dead, give 2;
    // with a live started reader they give 1 + 1 = 2.
    if (!w->Alive() && isStart_.load()) {
      if (RemoveWriter(uid, e)) w->Close(Error("write timeout"));
    } else {
      n++;
    }
  }
  return n;
}

void Stream::Copy(Stream& dest) {
  for (const auto& [uid, e] : GetWs()) {
    if (!RemoveWriter(uid, e)) continue;
    // Done before filing, because dest's task may write to it at once. AddWriter wraps it in a new
    // entry, so dest's cache is sent first.
    e->GetWriter()->CalcBaseTimestamp();
    dest.AddWriter(e->GetWriter());
  }
}

std::string Stream::ID() const {
  std::lock_guard lock(mu_);
  return r_ ? r_->Info().UID : EmptyID;
}

std::shared_ptr<av::ReadCloser> Stream::GetReader() const {
  std::lock_guard lock(mu_);
  return r_;
}

Stream::Writers Stream::GetWs() const {
  std::lock_guard lock(mu_);
  return ws_;
}

av::Info Stream::info() const {
  std::lock_guard lock(mu_);
  return info_;
}

}  // namespace corvex::relay::media::rtmp::server
