// Conn: reading and writing chunks, control messages and acknowledgements.
#include "relay/media/rtmp/conn.h"

#include <fmt/format.h>

namespace corvex::relay::media::rtmp {

namespace {

constexpr uint32_t kExtendedTimestamp = 0xFFFFFF;
constexpr uint32_t kReceivedWrap = 0xF0000000;

ChunkStream Control(uint32_t type, std::vector<uint8_t> payload) {
  ChunkStream cs;
  cs.Format = 0;
  cs.CSID = 2;
  cs.TypeID = type;
  cs.StreamID = 0;
  cs.Timestamp = 0;
  cs.Length = static_cast<uint32_t>(payload.size());
  cs.Data = Payload::FromBytes(payload);
  return cs;
}

std::vector<uint8_t> BE32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

uint32_t PayloadBE32(const ChunkStream& cs) {
  const uint8_t* p = cs.Data.data();
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

ChunkStream NewAck(uint32_t size) { return Control(kMsgAck, BE32(size)); }
ChunkStream NewSetChunkSize(uint32_t size) { return Control(kMsgSetChunkSize, BE32(size)); }
ChunkStream NewWindowAckSize(uint32_t size) { return Control(kMsgWindowAckSize, BE32(size)); }
ChunkStream NewSetPeerBandwidth(uint32_t size) {
  auto p = BE32(size);
  p.push_back(2);
  return Control(kMsgSetPeerBandwidth, p);
}

Conn::Conn(net::Connection* stream, size_t buffer_size) : stream_(stream), rw_(stream, buffer_size) {}

Status Conn::Read(ChunkStream* out) {
  for (;;) {
    uint8_t b0 = static_cast<uint8_t>(rw_.ReadUintBE(1));
    if (rw_.ReadError()) return Fail(rw_.ReadError());
    uint32_t format = b0 >> 6;
    uint32_t csid = b0 & 0x3F;
    // The extended id forms are read before the table is consulted, so that every chunk
    // stream of 64 and above keeps its own state.
    if (csid == 0) {
      csid = rw_.ReadUintBE(1) + 64;
    } else if (csid == 1) {
      csid = rw_.ReadUintLE(2) + 64;
    }
    if (rw_.ReadError()) return Fail(rw_.ReadError());
    auto [it, fresh] = chunks_.try_emplace(csid);
    ChunkStream& cs = it->second;
    if (fresh) cs.CSID = csid;
    cs.headerFormat = format;
    bool was_open = cs.remain != 0;
    if (auto s = ReadChunk(cs); !s) return s;
    bool is_open = cs.remain != 0;
    if (is_open && !was_open) open_++;
    if (!is_open && was_open) open_--;
    if (open_ > kMaxOpenChunkStreams) {
      return Fail(fmt::format("rtmp: more than {} messages in progress", kMaxOpenChunkStreams));
    }
    if (cs.got) {
      *out = cs;
      // The table keeps only the header state; the payload now belongs to the caller.
      cs.Data = Payload();
      cs.got = false;
      if (auto s = HandleControlMsg(*out); !s) return s;
      Ack(out->Length);
      return {};
    }
  }
}

Status Conn::ReadChunk(ChunkStream& cs) {
  uint32_t format = cs.headerFormat;
  if (cs.remain != 0 && format != 3) return Fail(fmt::format("invalid remain = {}", cs.remain));
  bool starts = true;
  switch (format) {
    case 0: {
      cs.Format = 0;
      cs.Timestamp = rw_.ReadUintBE(3);
      cs.Length = rw_.ReadUintBE(3);
      cs.TypeID = rw_.ReadUintBE(1);
      cs.StreamID = rw_.ReadUintLE(4);
      if (cs.Timestamp == kExtendedTimestamp) {
        cs.Timestamp = rw_.ReadUintBE(4);
        cs.extendedTimestamp = true;
      } else {
        cs.extendedTimestamp = false;
      }
      break;
    }
    case 1:
    case 2: {
      cs.Format = format;
      uint32_t delta = rw_.ReadUintBE(3);
      if (format == 1) {
        cs.Length = rw_.ReadUintBE(3);
        cs.TypeID = rw_.ReadUintBE(1);
      }
      if (delta == kExtendedTimestamp) {
        delta = rw_.ReadUintBE(4);
        cs.extendedTimestamp = true;
      } else {
        cs.extendedTimestamp = false;
      }
      cs.timeDelta = delta;
      cs.Timestamp += delta;
      break;
    }
    case 3: {
      if (cs.remain == 0) {
        // A new message with the previous header.
        if (cs.Format == 0) {
          if (cs.extendedTimestamp) cs.Timestamp = rw_.ReadUintBE(4);
        } else if (cs.extendedTimestamp) {
          cs.Timestamp += rw_.ReadUintBE(4);
        } else {
          cs.Timestamp += cs.timeDelta;
        }
      } else {
        starts = false;
        if (cs.extendedTimestamp) {
          // Some senders repeat the extended timestamp on continuation chunks and some do
          // not: skip the four bytes only when they are that timestamp.
          auto peek = rw_.Peek(4);
          if (!peek) return Fail(peek.error());
          uint32_t v = uint32_t{(*peek)[0]} << 24 | uint32_t{(*peek)[1]} << 16 |
                       uint32_t{(*peek)[2]} << 8 | (*peek)[3];
          if (v == cs.Timestamp) rw_.Discard(4);
        }
      }
      break;
    }
  }
  if (rw_.ReadError()) return Fail(rw_.ReadError());
  if (starts) {
    cs.got = false;
    cs.index = 0;
    cs.remain = cs.Length;
    cs.Data = pool_.Get(cs.Length);
  }
  uint32_t n = std::min(remoteChunkSize_, cs.remain);
  if (n > 0) {
    uint8_t* dst = cs.Data.Reserve(cs.index, n);
    if (auto s = rw_.Read(std::span<uint8_t>(dst, n)); !s) return s;
    cs.index += n;
    cs.remain -= n;
  }
  if (cs.remain == 0) cs.got = true;
  if (rw_.ReadError()) return Fail(rw_.ReadError());
  return {};
}

Status Conn::HandleControlMsg(const ChunkStream& cs) {
  if (cs.TypeID != kMsgSetChunkSize && cs.TypeID != kMsgWindowAckSize) return {};
  if (cs.Length < 4) return {};
  uint32_t v = PayloadBE32(cs);
  if (cs.TypeID == kMsgSetChunkSize) {
    // A chunk size of 0 would make no progress, and the top bit is reserved.
    if (v == 0 || v > 0x7FFFFFFF) return Fail(fmt::format("rtmp: invalid chunk size {}", v));
    remoteChunkSize_ = v;
  } else {
    remoteWindowAckSize_ = v;
  }
  return {};
}

void Conn::Ack(uint32_t length) {
  received_ += length;
  ackReceived_ += length;
  if (received_ >= kReceivedWrap) received_ = 0;
  if (ackReceived_ >= remoteWindowAckSize_) {
    // Failures stay in the writer and surface with the next flush.
    (void)Write(NewAck(received_));
    ackReceived_ = 0;
  }
}

Status Conn::WriteHeader(const ChunkStream& cs, uint32_t format) {
  uint32_t id = cs.CSID;
  if (id < 64) {
    (void)rw_.WriteUintBE(format << 6 | id, 1);
  } else if (id < 320) {
    (void)rw_.WriteUintBE(format << 6, 1);
    (void)rw_.WriteUintBE(id - 64, 1);
  } else {
    (void)rw_.WriteUintBE(format << 6 | 1, 1);
    (void)rw_.WriteUintLE(id - 64, 2);
  }
  uint32_t ts = cs.Timestamp;
  if (format <= 2) (void)rw_.WriteUintBE(ts >= kExtendedTimestamp ? kExtendedTimestamp : ts, 3);
  if (format <= 1) {
    if (cs.Length > 0xFFFFFF) return Fail(fmt::format("length={}", cs.Length));
    (void)rw_.WriteUintBE(cs.Length, 3);
    (void)rw_.WriteUintBE(cs.TypeID, 1);
  }
  if (format == 0) (void)rw_.WriteUintLE(cs.StreamID, 4);
  if (ts >= kExtendedTimestamp) (void)rw_.WriteUintBE(ts, 4);
  if (rw_.WriteError()) return Fail(rw_.WriteError());
  return {};
}

Status Conn::Write(const ChunkStream& in) {
  ChunkStream cs = in;
  if (cs.TypeID == kMsgAudio) {
    cs.CSID = 4;
  } else if (cs.TypeID == kMsgVideo || cs.TypeID == kMsgDataAmf0 || cs.TypeID == kMsgDataAmf3) {
    cs.CSID = 6;
  }
  if (cs.TypeID == kMsgSetChunkSize && cs.Length >= 4 && cs.Data.size() >= 4) {
    chunkSize_ = PayloadBE32(cs);
  }
  // Refused before any byte is buffered, so a failed write leaves the stream intact.
  if (cs.Length > 0xFFFFFF || cs.Length > cs.Data.size()) {
    return Fail(fmt::format("length={}", cs.Length));
  }
  // The first chunk always carries a full (format 0) header: a message read with a
  // shorter header and written on to another peer holds an absolute timestamp, which a
  // delta field would misstate, and the peer has no earlier header on this id to lean on.
  uint32_t sent = 0;
  while (sent < cs.Length) {
    if (auto s = WriteHeader(cs, sent == 0 ? 0 : 3); !s) return s;
    uint32_t n = std::min(chunkSize_ == 0 ? cs.Length : chunkSize_, cs.Length - sent);
    if (auto s = rw_.Write(cs.Data.span().subspan(sent, n)); !s) return s;
    sent += n;
  }
  return {};
}

Status Conn::UserControl(uint16_t event) {
  std::vector<uint8_t> p = {
      static_cast<uint8_t>(event >> 8), static_cast<uint8_t>(event), 0, 0, 0, 1};
  ChunkStream cs = Control(kMsgUserControl, p);
  cs.StreamID = 1;
  return Write(cs);
}

Status Conn::SetBegin() { return UserControl(0); }
Status Conn::SetRecorded() { return UserControl(4); }

}  // namespace corvex::relay::media::rtmp
