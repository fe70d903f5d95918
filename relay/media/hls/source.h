// Source: the HLS segmenter of the node's own published stream.
//
// The RTMP fan-out hands every media packet of the publisher to Write, which queues a
// copy of the record (the body bytes are shared and only read) and never blocks. A
// sending task owned by the Source demuxes each packet, converts H.264 to an Annex B
// access unit and AAC to ADTS frames, stamps them in 90 kHz, feeds the transport
// stream muxer and cuts the stream at video key frames: a key frame ends the segment
// being built when the packets already in it span at least 3000 ms (the key frame's
// own timestamp does not count), so key frames every 2 s give 4 s segments. Each
// finished segment goes to onNewTS as a TSItem, on the sending task, before
// segmenting goes on. Nothing is segmented before the first video key frame; audio
// goes out as one PES packet per six ADTS frames. When the source is closed, the packets
// already queued are still segmented and the segment in progress is handed out, however
// short, before onClose runs.
//
// Each segment's program table lists only the streams the publish carries: video, and
// audio once an AAC configuration has been read or the metadata announces audio. A
// stream whose metadata announces audio and no video (and that sent no AVC
// configuration) is audio-only: its segments open at the first audio frame and are cut
// at the first audio frame at which the packets in the segment span 3000 ms, and its
// audio carries the PCR. Packets of a stream the current segment does not list are not
// muxed into it.
//
// The sending task is woken for each packet that may end a segment or needs handling of
// its own; the ordinary AVC and AAC frames in between wait in the queue for the next such
// packet (or for a batch of 32), so that segments come out as soon as before at a
// fraction of the wake-ups.
//
// Thread safety: Write is called by one producer task; Close, Alive and Info may be
// called from any task. onNewTS and onClose run on the sending task; onClose runs
// exactly once, when the sending task has ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/error/error.h"
#include "platform/sync/chan.h"
#include "relay/media/av/info.h"
#include "relay/media/av/rw.h"
#include "relay/media/av/rw_baser.h"
#include "relay/media/av/writer.h"
#include "relay/media/flv/demuxer.h"
#include "relay/media/hls/audio_align.h"
#include "relay/media/hls/metadata_streams.h"
#include "relay/media/hls/segment_names.h"
#include "relay/media/log/log.h"
#include "relay/media/parser/codec_parser.h"
#include "relay/media/ts/muxer.h"

namespace corvex::relay::media::hls {

// A finished MPEG-TS segment.
struct TSItem {
  std::string Name;           // "/<key>/<unix seconds>.ts", unique in the stream (SegmentNames)
  int SeqNum = 0;             // 1 for the first segment of the source
  int64_t Duration = 0;       // milliseconds from the first to the last packet muxed
  std::vector<uint8_t> Data;  // the whole segment; the receiver owns it
};

inline constexpr int64_t kSegmentMinSpanMs = 3000;

class Source final : public av::WriteCloser {
 public:
  using OnNewTS = std::function<void(TSItem)>;
  using OnClose = std::function<void()>;

  // Starts the sending task. info is kept with Inter set, so that the RTMP server
  // closes the segmenter together with its publisher. Segments are named by `names`, the
  // stream's (null: names of this source's own).
  static std::shared_ptr<Source> NewSource(av::Info info, OnNewTS on_new_ts, OnClose on_close,
                                           log::Sink log = {},
                                           std::shared_ptr<SegmentNames> names = nullptr);
  // Closes the source and waits for the sending task (unless called from it).
  ~Source() override;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  Status Write(const av::Packet& p) override;
  // The error argument is not used.
  void Close(const Error& err) override;
  av::Info Info() override { return info_; }
  bool Alive() override { return base_.Alive(); }
  void CalcBaseTimestamp() override { base_.CalcBaseTimestamp(); }
  uint32_t BaseTimeStamp() const { return base_.BaseTimeStamp(); }
  void RecTimeStamp(uint32_t ts, uint32_t type_id) { base_.RecTimeStamp(ts, type_id); }
  void SetPreTime() { base_.SetPreTime(); }

 private:
  struct status {
    bool hasSetFirstTs = false;
    int64_t firstTimestamp = 0;
    int64_t lastTimestamp = 0;
  };
  struct audioCache {
    uint8_t num = 0;
    uint64_t pts = 0;
    av::BufferWriter buf{10240};
  };
  struct Parsed {
    int32_t compositionTime = 0;
    bool configOnly = false;
  };

  Source(av::Info info, OnNewTS on_new_ts, OnClose on_close, log::Sink log,
         std::shared_ptr<SegmentNames> names);

  // Whether queueing p wakes the sending task (Write's, on the producer's task).
  bool WakesSender(const av::Packet& p);
  void Log(log::Level level, const std::string& line) const;
  void SendPackets();
  Error SendLoop();
  Expected<Parsed> Parse(av::Packet& p);
  void Cut();
  // Hands the segment being built to onNewTS as the next TSItem; the next segment's
  // buffer starts with `next_reserve` bytes of room.
  void HandOut(size_t next_reserve);
  void WriteTables();
  void CalcTimestamps(const av::Packet& p, int32_t composition_time);
  void MuxPacket(av::Packet& p, int32_t composition_time);
  void MuxAudioCache(int limit);
  bool Declared(const av::Packet& p) const { return p.IsVideo ? declared_.video : declared_.audio; }

  av::RWBaser base_;
  int seq_ = 0;
  av::Info info_;
  av::BufferWriter bwriter_{102400};
  bool hasSegment_ = false;  // btswriter_ exists from the first video key frame on
  av::BufferWriter btswriter_;
  flv::Demuxer demuxer_;
  ts::Muxer muxer_;
  uint64_t pts_ = 0;
  uint64_t dts_ = 0;
  status stat_;
  align align_;
  audioCache cache_;
  parser::CodecParser tsparser_;
  // What the publish carries, from its metadata and its sequence headers.
  std::optional<Streams> announced_;
  bool videoConfig_ = false;  // an AVC configuration has been read
  bool audioConfig_ = false;  // an AAC configuration has been read
  bool audioOnly_ = false;    // decided at the first audio frame before any segment
  Streams declared_;          // the streams the current segment's program table lists
  std::atomic<bool> closed_{false};
  static constexpr size_t kSegmentBufferSize = 1 << 20;  // room reserved for a segment
  // Ordinary frames queued at most before the sending task is woken for them.
  static constexpr int kWakeBatch = 32;
  bool writtenVideo_ = false;  // Write's alone: a video packet has been written
  int quietlyQueued_ = 0;      // Write's alone: frames queued since the last wake-up
  sync::Chan<av::Packet> packetQueue_{512};
  OnNewTS onNewTS_;
  OnClose onClose_;
  log::Sink log_;
  std::shared_ptr<SegmentNames> names_;
  std::jthread sender_;
};

}  // namespace corvex::relay::media::hls
