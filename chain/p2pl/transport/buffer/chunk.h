// Chunk: one piece of a message on a long-lived libp2p channel stream.
//
// Chunks follow each other on the stream with no other framing; there is no message
// header and no message length. A chunk is a 16-byte header and its payload:
//
//   seqID          int32 BE   its place in the message, 0 for the first chunk
//   payload size   int32 BE   payload bytes after the header, 1 to 16368 on the wire
//   EOF marker     u8         1 on the last chunk of a message, 0 on the others
//   reserved       7 bytes    zero
//   payload        payload size bytes
//
// A message of L bytes (L >= 1) travels as ceil(L / 16368) chunks, every chunk but the
// last carrying exactly 16368 bytes. Only the marker value 1 ends a message. The empty
// chunk (payload size 0, marker 1) stands for nothing to send and is never written.
//
// Thread safety: a plain value.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/error/error.h"

namespace corvex::p2pl::transport::buffer {

inline constexpr int32_t kHeaderSize = 16;
inline constexpr int32_t kSeqIDOffset = 0;
inline constexpr int32_t kPayloadSizeOffset = 4;
inline constexpr int32_t kIsEOFOffset = 8;
inline constexpr int32_t kPayloadOffset = 16;
inline constexpr int32_t kMaxChunkPayloadSize = 16368;
// The longest chunk: header and the largest payload.
inline constexpr int32_t kMaxChunkSize = kHeaderSize + kMaxChunkPayloadSize;
inline constexpr uint8_t kMarkerEOF = 1;
inline constexpr uint8_t kMarkerNotEOF = 0;

// The 4-byte big-endian form of v.
std::array<uint8_t, 4> Int32ToBytes(int32_t v);
// The big-endian int32 at b[0..4).
int32_t Int32FromBytes(const uint8_t* b);

class Chunk {
 public:
  Chunk() = default;

  // The whole chunk, header and payload.
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  std::span<const uint8_t> Payload() const;
  int32_t SeqID() const;
  int32_t PayloadSize() const;
  bool IsEOF() const;
  // The empty chunk: no payload and the EOF marker.
  bool IsEmpty() const;
  // A whole header, a payload size of 0 to 16368 that the bytes hold, a seqID >= 0.
  bool IsValid() const;
  // "Chunk{seqID: 3, payloadSize: 16368, isEOF: false}".
  std::string String() const;

 private:
  friend Chunk NewChunk(std::span<const uint8_t>, int32_t, int32_t, bool, int32_t);
  friend Expected<Chunk> NewChunkFromRawBytes(std::vector<uint8_t>);
  explicit Chunk(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  std::vector<uint8_t> bytes_;
};

// A chunk of payloadSize + 16 bytes carrying content[startIdx, startIdx + payloadSize).
// The range must lie within content.
Chunk NewChunk(std::span<const uint8_t> content, int32_t startIdx, int32_t payloadSize, bool isEOF,
               int32_t seqID);
// The empty chunk with this seqID.
Chunk NewEmptyChunk(int32_t seqID);
// Received bytes as a chunk, refused when they are not one:
//   fewer than 16 bytes: "At least 16 bytes needed to create a chunk";
//   a payload size outside 0 to 16368: "Invalid chunk payload size %v";
//   fewer bytes than payload size + 16: "Invalid chunk, numBytes = %v, exptedMinNumBytes = %v";
//   a negative seqID: "Invalid chunk seqID %v".
Expected<Chunk> NewChunkFromRawBytes(std::vector<uint8_t> bytes);

// Whether a header's payload size may be believed, before anything is allocated for it.
inline bool ValidPayloadSize(int32_t size) { return size >= 0 && size <= kMaxChunkPayloadSize; }

}  // namespace corvex::p2pl::transport::buffer
