// A transport stream inspector for tests: splits a segment into its 188-byte packets,
// checks the continuity counters, and reassembles the PES packets of each PID with
// their timestamps. Independent of the muxer's code on purpose.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvex::relay::media::hls::testutil {

// InspectTs makes one pass over the segment: every packet it can parse is recorded in packets, and
// payload bytes are gathered per PID until the next unit start on that PID, or the end of input,
// closes the PES. Only then are the PES header fields and payload filled in. One error string is
// shared by all checks, so a later failure replaces an earlier one; check it before relying on the
// rest.
struct TsPacketInfo {
  uint16_t pid = 0;
  bool pusi = false;
  uint8_t cc = 0;
  bool has_adaptation = false;
  bool random_access = false;
  std::optional<uint64_t> pcr_base;
};

struct Pes {
  uint16_t pid = 0;
  uint8_t stream_id = 0;
  uint64_t pts = 0;
  std::optional<uint64_t> dts;
  bool random_access = false;
  std::optional<uint64_t> pcr_base;
  std::vector<uint8_t> payload;  // the elementary stream bytes
};

struct TsSegment {
  std::vector<TsPacketInfo> packets;
  std::vector<Pes> pes;  // in order of their first transport packet
  std::string error;     // empty when the structure is sound
};

// Joins the 33 bits as 3+8+7+8+7, dropping the marker bits. For 90000 (1 s at 90 kHz) the last
// three bytes are 05 BF 21: 2<<15 + 191<<7 + 16.
inline uint64_t ReadPesTimestamp(const uint8_t* p) {
  return (uint64_t{(p[0] >> 1) & 0x07u} << 30) | (uint64_t{p[1]} << 22) |
         (uint64_t{p[2]} >> 1 << 15) | (uint64_t{p[3]} << 7) | (p[4] >> 1);
}

inline TsSegment InspectTs(const std::vector<uint8_t>& ts) {
  TsSegment seg;
  if (ts.size() % 188 != 0) seg.error = "size is not a multiple of 188";
  std::map<uint16_t, int> last_cc;
  // Indexes rather than pointers, because seg.pes may reallocate as it grows.
  std::map<uint16_t, size_t> open;  // PID -> index in seg.pes
  std::map<uint16_t, std::vector<uint8_t>> raw;
  auto finish = [&](uint16_t pid) {
    auto it = open.find(pid);
    if (it == open.end()) return;
    auto& bytes = raw[pid];
    Pes& pes = seg.pes[it->second];
    if (bytes.size() < 9 || bytes[0] != 0 || bytes[1] != 0 || bytes[2] != 1) {
      seg.error = "bad PES start";
    } else {
      pes.stream_id = bytes[3];
      uint8_t flags = bytes[7];
      size_t hlen = bytes[8];
      if ((flags & 0x80) && bytes.size() >= 14) pes.pts = ReadPesTimestamp(&bytes[9]);
      if ((flags & 0x40) && bytes.size() >= 19) pes.dts = ReadPesTimestamp(&bytes[14]);
      size_t pes_len = (size_t{bytes[4]} << 8) | bytes[5];
      // Zero means an unbounded PES. Otherwise the length excludes the first six bytes: 162
      // payload bytes behind a PTS-only header give 3+5+162 = 170, for 176 in total.
      if (pes_len != 0 && pes_len + 6 != bytes.size()) seg.error = "PES length mismatch";
      pes.payload.assign(bytes.begin() + 9 + hlen, bytes.end());
    }
    bytes.clear();
    open.erase(it);
  };
  for (size_t off = 0; off + 188 <= ts.size(); off += 188) {
    const uint8_t* t = &ts[off];
    if (t[0] != 0x47) {
      seg.error = "lost sync";
      break;
    }
    TsPacketInfo info;
    info.pid = static_cast<uint16_t>(((t[1] & 0x1F) << 8) | t[2]);
    info.pusi = t[1] & 0x40;
    info.cc = t[3] & 0x0F;
    info.has_adaptation = t[3] & 0x20;
    size_t pos = 4;
    if (info.has_adaptation) {
      uint8_t alen = t[4];
      if (alen > 0) {
        info.random_access = t[5] & 0x40;
        // One flags byte plus six PCR bytes make 7. Only the 33-bit base is kept, in the same 90
        // kHz units as pts.
        if ((t[5] & 0x10) && alen >= 7) {
          info.pcr_base = (uint64_t{t[6]} << 25) | (uint64_t{t[7]} << 17) | (uint64_t{t[8]} << 9) |
                          (uint64_t{t[9]} << 1) | (t[10] >> 7);
        }
      }
      // The length byte does not count itself, so 183 gives 188: a packet without payload, which
      // is still accepted.
      pos = 5 + alen;
    }
    if (pos > 188) {
      seg.error = "adaptation field too long";
      break;
    }
    auto cc_it = last_cc.find(info.pid);
    // The first packet of a PID sets its starting counter, and the mask lets 15 be followed by 0.
    // The table PIDs are exempt.
    if (info.pid != 0 && info.pid != 0x1001 && cc_it != last_cc.end() &&
        ((cc_it->second + 1) & 0x0F) != info.cc) {
      seg.error = "continuity counter jump on PID " + std::to_string(info.pid);
    }
    last_cc[info.pid] = info.cc;
    seg.packets.push_back(info);
    if (info.pid == 0 || info.pid == 0x1001) continue;
    if (info.pusi) {
      finish(info.pid);
      Pes pes;
      pes.pid = info.pid;
      pes.random_access = info.random_access;
      pes.pcr_base = info.pcr_base;
      open[info.pid] = seg.pes.size();
      seg.pes.push_back(std::move(pes));
    }
    // Bytes that arrive before a PID's first unit start belong to no PES and are dropped.
    if (open.count(info.pid)) raw[info.pid].insert(raw[info.pid].end(), t + pos, t + 188);
  }
  // Loops over a copy because finish erases from open.
  for (auto& [pid, idx] : std::map<uint16_t, size_t>(open)) finish(pid);
  return seg;
}

}  // namespace corvex::relay::media::hls::testutil
