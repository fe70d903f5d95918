// Helpers shared by the RTMP tests: building chunk bytes by hand and reading back what a
// Conn wrote.
#pragma once

#include <string>
#include <vector>

#include "platform/testkit/testkit.h"
#include "relay/media/amf/decoder.h"
#include "relay/media/amf/encoder.h"
#include "relay/media/rtmp/conn.h"
#include "platform/net/mem_stream.h"

namespace corvex::relay::media::rtmp {

using net::MemStream;

using Bytes = std::vector<uint8_t>;

// Spaces are dropped first, so tests can group the digits by field.
inline Bytes Hex(const std::string& h) {
  std::string clean;
  for (char c : h) {
    if (c != ' ') clean += c;
  }
  std::string b = corvex::testkit::FromHex(clean);
  return Bytes(b.begin(), b.end());
}

inline void Append(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

// Ids from 64 are stored less 64, in one byte up to 319 and in two above, low byte first: 400
// becomes 336, or 0x150, sent as 50 01. In the first byte 0 and 1 mark these longer forms, so csid
// must be at least 2.
inline Bytes BasicHeader(uint32_t fmt, uint32_t csid) {
  if (csid < 64) return {static_cast<uint8_t>(fmt << 6 | csid)};
  if (csid < 320) return {static_cast<uint8_t>(fmt << 6), static_cast<uint8_t>(csid - 64)};
  return {static_cast<uint8_t>(fmt << 6 | 1), static_cast<uint8_t>((csid - 64) & 0xFF),
          static_cast<uint8_t>((csid - 64) >> 8)};
}

inline void BE(Bytes& out, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; i--) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One message as a format 0 chunk and format 3 continuations, cut at `chunk` bytes.
inline Bytes Message(uint32_t csid, uint32_t type, uint32_t stream_id, uint32_t ts,
                     const Bytes& payload, uint32_t chunk = 128) {
  Bytes out = BasicHeader(0, csid);
  // A timestamp that does not fit below 0xFFFFFF puts that marker here, and its full value follows
  // the header in four bytes.
  BE(out, ts >= 0xFFFFFF ? 0xFFFFFF : ts, 3);
  BE(out, static_cast<uint32_t>(payload.size()), 3);
  out.push_back(static_cast<uint8_t>(type));
  // The stream id is little-endian, unlike the other header fields.
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(stream_id >> (8 * i)));
  if (ts >= 0xFFFFFF) BE(out, ts, 4);
  // 300 bytes at the default size go out as 128, 128 and 44, the last two behind format 3 headers.
  // An empty payload leaves the header alone.
  for (size_t i = 0; i < payload.size(); i += chunk) {
    if (i) {
      Append(out, BasicHeader(3, csid));
      // The full timestamp is repeated in every continuation chunk.
      if (ts >= 0xFFFFFF) BE(out, ts, 4);
    }
    out.insert(out.end(), payload.begin() + i,
               payload.begin() + std::min(payload.size(), i + chunk));
  }
  return out;
}

inline Bytes Amf0(const std::vector<amf::Value>& vs) {
  Bytes w;
  for (const auto& v : vs) EXPECT_TRUE(amf::Encoder().Encode(w, v, amf::kAmf0));
  return w;
}

inline Bytes Command(const std::vector<amf::Value>& vs, uint32_t csid = 3, uint32_t sid = 0) {
  return Message(csid, kMsgCommandAmf0, sid, 0, Amf0(vs));
}

// A message read back from bytes our side wrote, with its AMF0 values when it is a command.
struct Decoded {
  ChunkStream cs;
  std::vector<amf::Value> values;
};

// Parses the bytes with a Conn of its own, as a peer would. It stops at the first failed read, so
// a truncated or malformed tail shows only as missing messages.
inline std::vector<Decoded> ReadAll(const Bytes& wire) {
  MemStream in(wire);
  Conn c(&in, 4096);
  std::vector<Decoded> out;
  for (;;) {
    Decoded d;
    if (!c.Read(&d.cs)) break;
    if (d.cs.TypeID == kMsgCommandAmf0) {
      amf::Decoder dec;
      amf::Reader r(d.cs.Data.span());
      d.values = dec.DecodeBatch(r, amf::kAmf0).values;
    }
    out.push_back(std::move(d));
  }
  return out;
}

// The payload must hold at least at + 4 bytes.
inline uint32_t PayloadBE(const ChunkStream& cs, size_t at = 0) {
  return uint32_t{cs.Data[at]} << 24 | uint32_t{cs.Data[at + 1]} << 16 |
         uint32_t{cs.Data[at + 2]} << 8 | cs.Data[at + 3];
}

}  // namespace corvex::relay::media::rtmp
