/*
 * Turns arbitrary pieces of a byte stream into messages in two stages: Feed finds chunk
 * boundaries, and Complete checks each chunk's sequence and appends its payload. Between calls an
 * unfinished chunk waits either in precedingBytes_, while its size is still unknown, or in
 * rolloverBytes_, once it is known. Both stages share one Status, so a failure in Complete ends
 * Feed at once, with the rest of the data unread.
 */
#include "chain/p2pl/transport/buffer/reassembler.h"

#include <fmt/format.h>

#include "chain/log/logger.h"

namespace corvex::p2pl::transport::buffer {

const Error kErrInvalidPayloadSize(
    "RecvBuffer refused a chunk header with an invalid payload size");
const Error kErrDeliveryRefused("queue closed");

namespace {

// The header bytes that hold seqID and payload size.
constexpr size_t kKnownHeader = 8;

}  // namespace

Reassembler::Reassembler(int64_t maxMessageSize, int workspaceCapacity)
    : maxMessageSize_(maxMessageSize) {
  workspace_.reserve(static_cast<size_t>(std::max(workspaceCapacity, 0)));
  precedingBytes_.reserve(kKnownHeader);
}

Status Reassembler::Feed(std::span<const uint8_t> data, const Deliver& deliver) {
  size_t p = 0;
  const size_t n = data.size();
  while (p < n) {
    if (!rolloverBytes_.empty()) {
      // Never zero: a chunk is carried over only while it is short of rolloverSize_. With 116
      // needed and 50 held, 66 are missing.
      size_t missing = rolloverSize_ - rolloverBytes_.size();
      if (n - p < missing) {
        rolloverBytes_.insert(rolloverBytes_.end(), data.begin() + p, data.end());
        return {};
      }
      rolloverBytes_.insert(rolloverBytes_.end(), data.begin() + p, data.begin() + p + missing);
      p += missing;
      std::vector<uint8_t> chunk;
      // The swap leaves rolloverBytes_ empty, so the next pass looks for a new header.
      chunk.swap(rolloverBytes_);
      if (auto st = Complete(std::move(chunk), deliver); !st) return st;
      continue;
    }
    const size_t have = precedingBytes_.size();
    if (have + (n - p) < kKnownHeader) {
      precedingBytes_.insert(precedingBytes_.end(), data.begin() + p, data.end());
      return {};
    }
    uint8_t header[kKnownHeader];
    std::copy(precedingBytes_.begin(), precedingBytes_.end(), header);
    // p does not move here; the header bytes are only peeked at, and are copied again with the
    // body below.
    std::copy(data.begin() + p, data.begin() + p + (kKnownHeader - have), header + have);
    int32_t payloadSize = Int32FromBytes(header + kPayloadSizeOffset);
    if (!ValidPayloadSize(payloadSize)) {
      log::Standard().Errorf("RecvBuffer refused a chunk header: payload size = {}", payloadSize);
      return Fail(kErrInvalidPayloadSize);
    }
    const size_t full = static_cast<size_t>(payloadSize) + kHeaderSize;
    // Counted from p, so it includes the peeked bytes. With 3 bytes carried and a payload of 100,
    // full is 116 and 113 come from this read.
    const size_t fromHere = full - have;
    std::vector<uint8_t> chunk;
    chunk.reserve(full);
    chunk.insert(chunk.end(), precedingBytes_.begin(), precedingBytes_.end());
    precedingBytes_.clear();
    if (n - p >= fromHere) {
      chunk.insert(chunk.end(), data.begin() + p, data.begin() + p + fromHere);
      p += fromHere;
      if (auto st = Complete(std::move(chunk), deliver); !st) return st;
      continue;
    }
    chunk.insert(chunk.end(), data.begin() + p, data.end());
    // Holds at least the 8 known header bytes, so a non-empty rolloverBytes_ is enough to mark a
    // chunk under way.
    rolloverBytes_ = std::move(chunk);
    rolloverSize_ = full;
    return {};
  }
  return {};
}

Status Reassembler::Complete(std::vector<uint8_t> bytes, const Deliver& deliver) {
  auto chunk = NewChunkFromRawBytes(std::move(bytes));
  // Feed has already settled size and length, so only a negative seqID can fail here. Returning
  // success lets Feed go on at the next chunk boundary.
  if (!chunk) {
    log::Standard().Errorf("RecvBuffer failed to create new chunk from raw bytes: {}",
                           chunk.error().message());
    return {};
  }
  if (chunk->SeqID() != seqID_) {
    log::Standard().Warnf("chunk seqID mismatch. expected: {}, actual: {}", seqID_, chunk->SeqID());
    return {};
  }
  auto payload = chunk->Payload();
  log::Standard().Debugf("Aggregate chunk: payloadSize = {}, seqID = {}, isEOF = {}",
                         payload.size(), chunk->SeqID(), chunk->IsEOF());
  if (!discarding_) {
    // Tested before appending, so the workspace never outgrows the limit. With a limit of 20000,
    // payloads of 16368 and 4000 reach 20368 and the message is dropped; exactly 20000 would pass.
    if (maxMessageSize_ > 0 &&
        static_cast<int64_t>(workspace_.size() + payload.size()) > maxMessageSize_) {
      log::Standard().Errorf("RecvBuffer dropped a message over the size limit of {} bytes",
                             maxMessageSize_);
      discarding_ = true;
      workspace_.clear();
      workspace_.shrink_to_fit();
    } else {
      workspace_.insert(workspace_.end(), payload.begin(), payload.end());
    }
  }
  if (!chunk->IsEOF()) {
    seqID_++;
    return {};
  }
  seqID_ = 0;
  if (discarding_) {
    discarding_ = false;
    return {};
  }
  // Copied rather than moved, so workspace_ keeps its room for the next message.
  std::vector<uint8_t> message(workspace_.begin(), workspace_.end());
  workspace_.clear();
  if (!deliver(std::move(message))) return Fail(kErrDeliveryRefused);
  return {};
}

void Reassembler::Release() {
  workspace_ = {};
  rolloverBytes_ = {};
  precedingBytes_ = {};
}

}  // namespace corvex::p2pl::transport::buffer
