#include "relay/media/rtmp/cache/cache.h"

#include "relay/media/flv/tag.h"

namespace corvex::relay::media::rtmp::cache {

Status SpecialCache::Send(av::WriteCloser& w) const {
  if (!full_) return {};
  return w.Write(p_);
}

void GopCache::Write(const av::Packet& p) {
  const av::VideoPacketHeader* vh = p.IsVideo ? p.VideoHeader() : nullptr;
  const bool key = vh != nullptr && vh->IsKeyFrame() && !vh->IsSeq();
  if (key) {
    // The slot of the previous GOP is kept while more than one slot exists; with one slot
    // it is emptied, not freed, so the room for maxGOPCap packets is made only once.
    if (start_ && count_ > 1) nextindex_ = (nextindex_ + 1) % count_;
    array& slot = gops_[static_cast<size_t>(nextindex_)];
    if (slot.packets.capacity() == 0) slot.packets.reserve(maxGOPCap);
    slot.packets.clear();
    slot.index = 0;
    if (num_ < count_) num_++;
    start_ = true;
  }
  if (!start_) return;
  array& slot = gops_[static_cast<size_t>(nextindex_)];
  if (slot.index >= maxGOPCap) return;
  slot.packets.push_back(p);
  slot.index++;
}

Status GopCache::Send(av::WriteCloser& w) const {
  // The oldest slot in use first: the one after the newest, wrapping, for num_ slots.
  for (int i = 0; i < num_; i++) {
    int at = (nextindex_ - num_ + 1 + i + count_) % count_;
    for (const auto& p : gops_[static_cast<size_t>(at)].packets) {
      if (auto s = w.Write(p); !s) return s;
    }
  }
  return {};
}

size_t GopCache::size() const {
  size_t n = 0;
  for (const auto& g : gops_) n += g.packets.size();
  return n;
}

void Cache::Write(const av::Packet& p) {
  if (p.IsMetadata) {
    metadata_.Write(p);
    return;
  }
  if (p.IsVideo) {
    const av::VideoPacketHeader* vh = p.VideoHeader();
    if (vh == nullptr) return;
    if (vh->IsSeq()) {
      videoSeq_.Write(p);
      return;
    }
    gop_.Write(p);
    return;
  }
  const av::AudioPacketHeader* ah = p.AudioHeader();
  if (ah == nullptr) {
    gop_.Write(p);
    return;
  }
  if (ah->SoundFormat() == flv::kSoundAac && ah->AACPacketType() == 0) audioSeq_.Write(p);
}

Status Cache::Send(av::WriteCloser& w) const {
  if (auto s = metadata_.Send(w); !s) return s;
  if (auto s = videoSeq_.Send(w); !s) return s;
  if (auto s = audioSeq_.Send(w); !s) return s;
  return gop_.Send(w);
}

}  // namespace corvex::relay::media::rtmp::cache
