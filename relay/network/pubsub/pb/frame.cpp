#include "relay/network/pubsub/pb/frame.h"

#include <algorithm>
#include <cstring>

#include "platform/protowire/varint.h"

namespace corvex::relay::network::pubsub::pb {

const Error kErrShortBuffer("short buffer");

FrameReader::FrameReader(net::ByteStream* stream, size_t limit)
    : stream_(stream), limit_(limit) {}

Expected<size_t> FrameReader::Fill() {
  auto n = stream_->Read(buf_);
  if (!n) return Fail(n.error());
  begin_ = 0;
  end_ = *n;
  return *n;
}

Expected<std::optional<uint64_t>> FrameReader::ReadLength() {
  uint8_t bytes[protowire::kMaxUvarintBytes];
  for (size_t i = 0; i < protowire::kMaxUvarintBytes; i++) {
    if (begin_ == end_) {
      auto n = Fill();
      if (!n) return Fail(n.error());
      if (*n == 0) {
        if (i == 0) return std::optional<uint64_t>();  // the clean end of the stream
        return Fail(protowire::kErrUnexpectedEof);
      }
    }
    bytes[i] = buf_[begin_++];
    if (bytes[i] < 0x80) {
      size_t pos = 0;
      uint64_t v;
      if (auto st = protowire::ReadUvarint({bytes, i + 1}, &pos, &v); !st) {
        return Fail(st.error());
      }
      return std::optional<uint64_t>(v);
    }
  }
  return Fail(protowire::kErrUvarintTooLarge);
}

Expected<size_t> FrameReader::ReadUpTo(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    if (begin_ < end_) {
      size_t n = std::min(end_ - begin_, out.size() - got);
      std::memcpy(out.data() + got, buf_ + begin_, n);
      begin_ += n;
      got += n;
      continue;
    }
    // What is still missing goes straight into the frame when it is at least a buffer's
    // worth, so a large body costs large reads rather than 4 KiB hops.
    size_t want = out.size() - got;
    if (want >= kStreamBufferSize) {
      auto n = stream_->Read(out.subspan(got));
      if (!n) return Fail(n.error());
      if (*n == 0) return got;
      got += *n;
      continue;
    }
    auto n = Fill();
    if (!n) return Fail(n.error());
    if (*n == 0) return got;
  }
  return got;
}

Expected<std::optional<std::span<const uint8_t>>> FrameReader::ReadFrame() {
  using Result = std::optional<std::span<const uint8_t>>;
  auto len = ReadLength();
  if (!len) return Fail(len.error());
  if (!*len) return Result();
  // Checked before anything is allocated: a peer cannot make the reader reserve more.
  if (**len > limit_) return Fail(kErrShortBuffer);
  size_t n = static_cast<size_t>(**len);
  if (frame_.size() < n) frame_.resize(n);
  std::span<uint8_t> body(frame_.data(), n);
  auto got = ReadUpTo(body);
  if (!got) return Fail(got.error());
  if (*got < n) {
    if (*got == 0) return Result();  // ended before the body began: a clean end
    return Fail(protowire::kErrUnexpectedEof);
  }
  return Result(body);
}

Expected<bool> FrameReader::ReadMsg(RPC* rpc) {
  auto frame = ReadFrame();
  if (!frame) return Fail(frame.error());
  if (!*frame) return false;
  if (auto st = rpc->Unmarshal(**frame); !st) return Fail(st.error());
  return true;
}

FrameWriter::FrameWriter(net::ByteStream* stream) : stream_(stream) {}

Status FrameWriter::Write(std::span<const uint8_t> data) {
  // As a buffered writer does: a write of at least a buffer's worth into an empty buffer
  // goes out directly, anything else is gathered until the buffer fills or is flushed.
  while (!data.empty()) {
    if (used_ == 0 && data.size() >= kStreamBufferSize) return stream_->Write(data);
    size_t n = std::min(kStreamBufferSize - used_, data.size());
    std::memcpy(buf_ + used_, data.data(), n);
    used_ += n;
    data = data.subspan(n);
    if (used_ == kStreamBufferSize) {
      if (auto st = Flush(); !st) return st;
    }
  }
  return {};
}

Status FrameWriter::Flush() {
  if (used_ == 0) return {};
  auto st = stream_->Write({buf_, used_});
  used_ = 0;
  return st;
}

Status FrameWriter::WriteMsg(const RPC& rpc) {
  size_t n = rpc.Size();
  const size_t need = n + protowire::kMaxUvarintBytes;
  if (frame_.capacity() < need) {
    // A quarter more room than this frame needs, so that the somewhat larger ones that
    // follow (a broadcast's next segments) fit too, and no copy of the old bytes: each
    // new buffer is memory faulted in afresh.
    frame_.clear();
    frame_.reserve(need + need / 4);
  }
  if (frame_.size() < need) frame_.resize(need);
  uint8_t* body = protowire::PutVarint(frame_.data(), n);
  rpc.MarshalTo({body, n});
  size_t total = static_cast<size_t>(body - frame_.data()) + n;
  if (auto st = Write({frame_.data(), total}); !st) return st;
  return Flush();
}

}  // namespace corvex::relay::network::pubsub::pb
