#include "relay/media/hls/source.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>

#include "platform/sync/task_group.h"
#include "relay/media/flv/tag.h"
#include "relay/media/hls/drop_pass.h"

namespace corvex::relay::media::hls {

Source::Source(av::Info info, OnNewTS on_new_ts, OnClose on_close, log::Sink log,
               std::shared_ptr<SegmentNames> names)
    : base_(std::chrono::seconds(10)),
      info_(std::move(info)),
      onNewTS_(std::move(on_new_ts)),
      onClose_(std::move(on_close)),
      log_(std::move(log)),
      names_(names ? std::move(names) : std::make_shared<SegmentNames>()) {
  info_.Inter = true;
}

std::shared_ptr<Source> Source::NewSource(av::Info info, OnNewTS on_new_ts, OnClose on_close,
                                          log::Sink log, std::shared_ptr<SegmentNames> names) {
  std::shared_ptr<Source> s(new Source(std::move(info), std::move(on_new_ts), std::move(on_close),
                                       std::move(log), std::move(names)));
  if (auto st = s->sender_.Go([raw = s.get()] { raw->SendPackets(); }); !st) {
    // No thread to segment the stream: the source is closed from the start, as one whose
    // sender ended, and the publisher's writes to it fail.
    s->Close(st.error());
    OnClose on_close = std::move(s->onClose_);
    if (on_close) on_close();
  }
  return s;
}

Source::~Source() {
  Close(Error());
  // The last owner may let go inside onClose, on the sender itself, which touches nothing
  // of this Source after that call: the group then leaves that thread to its reaper.
  sender_.Wait();
}

void Source::Log(log::Level level, const std::string& line) const {
  if (log_) log_(level, line);
}

Status Source::Write(const av::Packet& p) {
  if (closed_.load()) return Fail("hls source closed");
  base_.SetPreTime();
  if (packetQueue_.Size() > kDropTrigger) {
    DropPass(packetQueue_, info_, log_);  // the packet handed in is discarded
    return {};
  }
  const bool queued = WakesSender(p) ? packetQueue_.TrySend(p) : packetQueue_.TrySendQuietly(p);
  if (!queued) {
    return Fail(fmt::format("hls source has already been closed:{}", "send on closed queue"));
  }
  return {};
}

bool Source::WakesSender(const av::Packet& p) {
  // Ordinary frames cannot end a segment: they wait in the queue for the next packet that
  // may (a key frame, or any audio frame of a stream without video), or for a batch's
  // worth of them. The sender then takes them all in one go, and a broadcast costs a
  // wake-up per key frame or batch instead of one per frame.
  bool ordinary = false;
  if (p.IsVideo) {
    writtenVideo_ = true;
    const auto* vh = p.VideoHeader();
    ordinary = vh && vh->CodecID() == flv::kCodecAvc && !vh->IsKeyFrame() && !vh->IsSeq();
  } else if (p.IsAudio && writtenVideo_) {
    const auto* ah = p.AudioHeader();
    ordinary = ah && ah->SoundFormat() == flv::kSoundAac && ah->AACPacketType() == 1;
  }
  if (ordinary && ++quietlyQueued_ < kWakeBatch) return false;
  quietlyQueued_ = 0;
  return true;
}

void Source::Close(const Error&) {
  Log(log::Level::kDebug, "hls source closed: " + info_.String());
  bool expected = false;
  if (closed_.compare_exchange_strong(expected, true)) packetQueue_.Close();
}

void Source::SendPackets() {
  Log(log::Level::kDebug, fmt::format("[{}] hls sender start", info_.String()));
  Error err;
  try {
    err = SendLoop();
    // Whatever ended the sending, the segment in progress is handed out, so that the last
    // seconds of a broadcast are not lost.
    if (hasSegment_ && stat_.hasSetFirstTs) {
      MuxAudioCache(1);
      HandOut(0);
    }
  } catch (const std::exception& e) {
    Log(log::Level::kWarn, std::string("hls SendPacket panic: ") + e.what());
    err = Error(std::string("hls SendPacket panic: ") + e.what());
  }
  Log(log::Level::kDebug, fmt::format("[{}] hls sender stop", info_.String()));
  Log(log::Level::kDebug, fmt::format("Send packet error: {}", err.message()));
  closed_.store(true);
  // The buffers are released only here, once nothing on this task uses them.
  bwriter_.Release();
  btswriter_.Release();
  cache_.buf.Release();
  // onClose may drop the last reference to this Source: take the callback out first
  // and touch no member after the call.
  OnClose on_close = std::move(onClose_);
  if (on_close) on_close();
}

Error Source::SendLoop() {
  for (;;) {
    // A closed queue still gives the packets queued before Close: they belong to the
    // broadcast's last seconds and are segmented like the others.
    auto next = packetQueue_.Recv();
    if (!next) return Error("closed");
    av::Packet& p = *next;
    if (p.IsMetadata) {
      if (auto streams = MetadataStreams(p.Data.span())) announced_ = streams;
      continue;
    }
    if (auto s = demuxer_.Demux(p); !s) {
      Log(log::Level::kWarn, s.error().message());
      if (s.error().Is(flv::ErrAvcEndSEQ)) continue;
      return s.error();
    }
    auto parsed = Parse(p);
    if (!parsed) {
      Log(log::Level::kWarn, parsed.error().message());
      continue;
    }
    if (parsed->configOnly) continue;
    if (!hasSegment_) continue;  // nothing is segmented before the first key frame
    if (!Declared(p)) continue;  // a stream the program table does not list
    if (!stat_.hasSetFirstTs) {
      stat_.firstTimestamp = p.TimeStamp;
      stat_.hasSetFirstTs = true;
    }
    stat_.lastTimestamp = p.TimeStamp;
    CalcTimestamps(p, parsed->compositionTime);
    MuxPacket(p, parsed->compositionTime);
  }
}

Expected<Source::Parsed> Source::Parse(av::Packet& p) {
  Parsed out;
  bool key_frame = false;
  if (p.IsVideo) {
    const auto* vh = p.VideoHeader();
    if (!vh || vh->CodecID() != flv::kCodecAvc) return Fail("no support video codec");
    out.compositionTime = vh->CompositionTime();
    if (vh->IsKeyFrame() && vh->IsSeq()) {
      out.configOnly = true;
      if (auto s = tsparser_.Parse(p, bwriter_); !s) return Fail(s.error());
      videoConfig_ = true;
      return out;
    }
    key_frame = vh->IsKeyFrame();
  } else if (p.IsAudio) {
    const auto* ah = p.AudioHeader();
    if (!ah || ah->SoundFormat() != flv::kSoundAac) return Fail("no support audio codec");
    if (ah->AACPacketType() == 0) {
      out.configOnly = true;
      if (auto s = tsparser_.Parse(p, bwriter_); !s) return Fail(s.error());
      audioConfig_ = true;
      return out;
    }
    if (!hasSegment_ && !audioOnly_ && !videoConfig_ && announced_ && announced_->audio &&
        !announced_->video) {
      audioOnly_ = true;
      muxer_.SetAudioPcr(true);
    }
    key_frame = audioOnly_;  // every AAC frame starts a decodable stream
  }
  bwriter_.Reset();
  if (auto s = tsparser_.Parse(p, bwriter_); !s) return Fail(s.error());
  p.Data = av::SharedBytes::Borrow(bwriter_.bytes());
  if (key_frame) Cut();
  return out;
}

void Source::WriteTables() {
  if (audioOnly_) {
    declared_ = {.video = false, .audio = true};
  } else {
    declared_ = {.video = true, .audio = audioConfig_ || (announced_ && announced_->audio)};
  }
  (void)btswriter_.Write(muxer_.PAT());
  (void)btswriter_.Write(muxer_.PMT(flv::kSoundAac, declared_.video, declared_.audio));
}

void Source::Cut() {
  if (!hasSegment_) {
    hasSegment_ = true;
    btswriter_ = av::BufferWriter(kSegmentBufferSize);
    WriteTables();
    return;
  }
  if (stat_.lastTimestamp - stat_.firstTimestamp < kSegmentMinSpanMs) return;
  MuxAudioCache(1);
  HandOut(kSegmentBufferSize);
  stat_.hasSetFirstTs = false;
  WriteTables();
}

void Source::HandOut(size_t next_reserve) {
  seq_++;
  TSItem item;
  item.Name = names_->Next(info_.Key);
  item.SeqNum = seq_;
  item.Duration = stat_.lastTimestamp - stat_.firstTimestamp;
  // The receiver owns the segment: it takes the buffer itself, so that nothing is copied
  // at the cut.
  item.Data = btswriter_.Take();
  if (onNewTS_) onNewTS_(std::move(item));
  // Room for the next segment is taken only now, once the receiver has let go of what it
  // does not keep: the memory it freed serves again instead of fresh memory.
  btswriter_.Reserve(next_reserve);
}

void Source::CalcTimestamps(const av::Packet& p, int32_t composition_time) {
  dts_ = uint64_t{p.TimeStamp} * 90;
  if (p.IsVideo) {
    pts_ = dts_ + static_cast<uint64_t>(int64_t{composition_time} * 90);
    return;
  }
  auto rate = tsparser_.SampleRate();
  dts_ = align_.Align(dts_, rate ? *rate : 44100);
  pts_ = dts_;
}

void Source::MuxPacket(av::Packet& p, int32_t) {
  if (p.IsVideo) {
    (void)muxer_.Mux(p, btswriter_);
    return;
  }
  if (cache_.num == 0) cache_.pts = pts_;
  (void)cache_.buf.Write(p.Data.span());
  cache_.num++;
  MuxAudioCache(6);
}

void Source::MuxAudioCache(int limit) {
  if (cache_.num < limit) return;
  av::Packet a;
  a.IsAudio = true;
  a.TimeStamp = static_cast<uint32_t>(cache_.pts / 90);
  a.Data = av::SharedBytes::Borrow(cache_.buf.bytes());
  (void)muxer_.Mux(a, btswriter_);
  cache_.num = 0;
  cache_.buf.Reset();
}

}  // namespace corvex::relay::media::hls
