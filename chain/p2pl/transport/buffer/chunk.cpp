/*
 * Builds chunks as one byte vector and decodes their fields from it on demand, so header and
 * payload cannot drift apart. The send side uses NewChunk, which relies on its caller for a
 * correct range; received bytes enter through NewChunkFromRawBytes, which checks them before a
 * Chunk exists. The accessors still check lengths themselves, because a default-made Chunk holds
 * no bytes.
 */
#include "chain/p2pl/transport/buffer/chunk.h"

#include <fmt/format.h>

#include <algorithm>

#include "chain/log/logger.h"

namespace corvex::p2pl::transport::buffer {

std::array<uint8_t, 4> Int32ToBytes(int32_t v) {
  auto u = static_cast<uint32_t>(v);
  return {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16),
          static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)};
}

int32_t Int32FromBytes(const uint8_t* b) {
  // Each byte is widened to uint32_t before its shift, so a top byte of 0x80 or more never shifts
  // into the sign of an int. FF FF FF FF comes back as -1.
  return static_cast<int32_t>((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) |
                              (uint32_t{b[2]} << 8) | uint32_t{b[3]});
}

std::span<const uint8_t> Chunk::Payload() const {
  if (bytes_.size() < static_cast<size_t>(kHeaderSize)) return {};
  // The smaller of what is held and what the header declares: 30 bytes declaring 5 give 5, not 14.
  // A negative size counts as 0.
  size_t n = std::min<size_t>(bytes_.size() - kPayloadOffset,
                              static_cast<size_t>(std::max(PayloadSize(), 0)));
  return std::span<const uint8_t>(bytes_).subspan(kPayloadOffset, n);
}

int32_t Chunk::SeqID() const {
  return bytes_.size() < 4 ? 0 : Int32FromBytes(bytes_.data() + kSeqIDOffset);
}

int32_t Chunk::PayloadSize() const {
  return bytes_.size() < 8 ? 0 : Int32FromBytes(bytes_.data() + kPayloadSizeOffset);
}

bool Chunk::IsEOF() const {
  return bytes_.size() > static_cast<size_t>(kIsEOFOffset) && bytes_[kIsEOFOffset] == kMarkerEOF;
}

bool Chunk::IsEmpty() const { return IsValid() && PayloadSize() == 0 && IsEOF(); }

bool Chunk::IsValid() const {
  // The order matters: the size is known to be 0 to 16368 before it is added to kHeaderSize, so
  // the sum cannot overflow.
  return bytes_.size() >= static_cast<size_t>(kHeaderSize) && ValidPayloadSize(PayloadSize()) &&
         bytes_.size() >= static_cast<size_t>(kHeaderSize + PayloadSize()) && SeqID() >= 0;
}

std::string Chunk::String() const {
  return fmt::format("Chunk{{seqID: {}, payloadSize: {}, isEOF: {}}}", SeqID(), PayloadSize(),
                     IsEOF());
}

Chunk NewChunk(std::span<const uint8_t> content, int32_t startIdx, int32_t payloadSize, bool isEOF,
               int32_t seqID) {
  // Zero-filled, which is what leaves the reserved bytes 9 to 15 at zero. A payload of 5 makes 21
  // bytes.
  std::vector<uint8_t> b(static_cast<size_t>(payloadSize) + kHeaderSize, 0);
  auto seq = Int32ToBytes(seqID);
  auto size = Int32ToBytes(payloadSize);
  std::copy(seq.begin(), seq.end(), b.begin() + kSeqIDOffset);
  std::copy(size.begin(), size.end(), b.begin() + kPayloadSizeOffset);
  b[kIsEOFOffset] = isEOF ? kMarkerEOF : kMarkerNotEOF;
  auto from = content.subspan(static_cast<size_t>(startIdx), static_cast<size_t>(payloadSize));
  std::copy(from.begin(), from.end(), b.begin() + kPayloadOffset);
  return Chunk(std::move(b));
}

Chunk NewEmptyChunk(int32_t seqID) { return NewChunk({}, 0, 0, true, seqID); }

Expected<Chunk> NewChunkFromRawBytes(std::vector<uint8_t> bytes) {
  if (bytes.size() < static_cast<size_t>(kHeaderSize)) {
    return Fail(fmt::format("At least {} bytes needed to create a chunk", kHeaderSize));
  }
  int32_t size = Int32FromBytes(bytes.data() + kPayloadSizeOffset);
  if (!ValidPayloadSize(size)) {
    auto msg = fmt::format("Invalid chunk payload size {}", size);
    log::Standard().Error(msg);
    return Fail(msg);
  }
  int64_t want = int64_t{size} + kHeaderSize;
  // A lower bound only: surplus bytes are accepted and stay in Bytes(), while Payload() leaves
  // them out.
  if (static_cast<int64_t>(bytes.size()) < want) {
    auto msg =
        fmt::format("Invalid chunk, numBytes = {}, exptedMinNumBytes = {}", bytes.size(), want);
    log::Standard().Error(msg);
    return Fail(msg);
  }
  int32_t seq = Int32FromBytes(bytes.data() + kSeqIDOffset);
  if (seq < 0) {
    auto msg = fmt::format("Invalid chunk seqID {}", seq);
    log::Standard().Error(msg);
    return Fail(msg);
  }
  return Chunk(std::move(bytes));
}

}  // namespace corvex::p2pl::transport::buffer
