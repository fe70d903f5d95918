/*
 * Rewrites H.264 units from length prefixes to start codes, along two paths picked by is_seq. A
 * sequence header only adds to specificInfo_, while a frame is walked unit by unit and sent
 * straight to the writer. The frame path falls back on specificInfo_ when no parameter sets came
 * earlier in the same access unit. An error found midway does not take back what was already
 * written.
 */
#include "relay/media/parser/h264.h"

namespace corvex::relay::media::parser::h264 {
namespace {

constexpr uint8_t kStartCode[] = {0x00, 0x00, 0x00, 0x01};
constexpr uint8_t kNaluAud[] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};

constexpr uint8_t kNaluNonIdr = 1;
constexpr uint8_t kNaluIdr = 5;
constexpr uint8_t kNaluSei = 6;
constexpr uint8_t kNaluSps = 7;
constexpr uint8_t kNaluPps = 8;

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void Append(std::vector<uint8_t>& out, std::span<const uint8_t> b) {
  out.insert(out.end(), b.begin(), b.end());
}

}  // namespace

Parser::Parser() { pps_.reserve(2048); }

Status Parser::Parse(std::span<const uint8_t> b, bool is_seq, av::ByteWriter& w) {
  if (is_seq) return ParseSpecificInfo(b);
  if (b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1) return w.Write(b);
  return NaluToAnnexB(b, w);
}

Status Parser::ParseSpecificInfo(std::span<const uint8_t> b) {
  if (b.size() < 9) return Fail("dec buf is nil");
  size_t sps_len = (size_t{b[6]} << 8) | b[7];
  // At least 9 bytes are present, so the subtraction cannot wrap; with exactly 9, the one length
  // accepted is 1.
  if (sps_len == 0 || sps_len > b.size() - 8) return Fail("sps data error");
  auto sps = b.subspan(8, sps_len);
  auto rest = b.subspan(8 + sps_len);
  if (rest.size() < 4) return Fail("pps header error");
  size_t pps_len = (size_t{rest[1]} << 8) | rest[2];
  // The 3 bytes taken off are the count and the length, so a 4-byte PPS needs at least 7 bytes in
  // rest.
  if (pps_len == 0 || pps_len > rest.size() - 3) return Fail("pps data error");
  auto pps = rest.subspan(3, pps_len);
  // Only now, with both sets proved whole, is the stored configuration changed.
  specificInfo_.reserve(specificInfo_.size() + 8 + sps_len + pps_len);
  Append(specificInfo_, kStartCode);
  Append(specificInfo_, sps);
  Append(specificInfo_, kStartCode);
  Append(specificInfo_, pps);
  return {};
}

Status Parser::NaluToAnnexB(std::span<const uint8_t> b, av::ByteWriter& w) {
  if (b.size() < 4) return Fail("video data not match");
  // Sets gathered from one access unit must not be written into the next.
  pps_.clear();
  if (auto s = w.Write(kNaluAud); !s) return s;
  bool idr_seen = false;
  size_t pos = 0;
  while (pos < b.size()) {
    if (b.size() - pos < 4) return Fail("data size not match");
    uint32_t len = Be32(b.data() + pos);
    pos += 4;
    // Comparing with the bytes left avoids adding a huge length to pos. Refusing 0 guarantees that
    // unit[0] exists below.
    if (len == 0 || len > b.size() - pos) return Fail("nalu body len error");
    auto unit = b.subspan(pos, len);
    pos += len;
    // The type is the low five bits: 0x65 gives 5, an IDR slice.
    switch (unit[0] & 0x1F) {
      case kNaluIdr:
        if (!idr_seen) {
          idr_seen = true;
          const auto& sets = pps_.empty() ? specificInfo_ : pps_;
          if (!sets.empty()) {
            if (auto s = w.Write(sets); !s) return s;
          }
        }
        [[fallthrough]];
      case kNaluNonIdr:
      case kNaluSei:
        if (auto s = w.Write(kStartCode); !s) return s;
        if (auto s = w.Write(unit); !s) return s;
        break;
      case kNaluSps:
      case kNaluPps:
        Append(pps_, kStartCode);
        Append(pps_, unit);
        break;
      default:
        break;  // delimiters and everything else are dropped
    }
  }
  return {};
}

}  // namespace corvex::relay::media::parser::h264
