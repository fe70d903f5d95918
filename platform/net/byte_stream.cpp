/*
 * Builds exact reads and length-prefixed messages on a stream's plain Read and Write. A message is
 * read as its uvarint length, then that many bytes.
 */
#include "platform/net/byte_stream.h"

#include <fmt/format.h>

#include "platform/net/errors.h"
#include "platform/protowire/varint.h"

namespace corvex::net {

const Error kErrTimeout("i/o timeout");
const Error kErrClosed("use of closed network connection");

Status ByteStream::ReadFull(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = Read(out.subspan(got));
    if (!n) return Fail(n.error());
    // Read gives 0 only at the end of input here, since the span passed is never empty.
    if (*n == 0) return Fail(kErrUnexpectedEof);
    got += *n;
  }
  return {};
}

Expected<uint64_t> ByteStream::ReadUvarint() {
  uint8_t buf[protowire::kMaxUvarintBytes];
  for (size_t i = 0; i < sizeof buf; i++) {
    auto n = Read({buf + i, 1});
    if (!n) return Fail(n.error());
    if (*n == 0) {
      if (i == 0) return Fail(kErrEof);
      return Fail(kErrUnexpectedEof);
    }
    // A byte below 0x80 ends the varint: AC 02 goes on after AC, ends at 02 and gives 300.
    if (buf[i] < 0x80) {
      size_t pos = 0;
      uint64_t v;
      if (auto st = protowire::ReadUvarint({buf, i + 1}, &pos, &v); !st) return Fail(st.error());
      return v;
    }
  }
  return Fail(protowire::kErrUvarintTooLarge);
}

Expected<std::vector<uint8_t>> ByteStream::ReadLengthPrefixed(size_t limit) {
  auto len = ReadUvarint();
  if (!len) return Fail(len.error());
  // Checked before the allocation, so a length sent by the peer cannot ask for more than limit
  // bytes.
  if (*len > limit) {
    return Fail(fmt::format("message of {} bytes is over the limit of {}", *len, limit));
  }
  std::vector<uint8_t> msg(static_cast<size_t>(*len));
  if (auto st = ReadFull(msg); !st) return Fail(st.error());
  return msg;
}

Status ByteStream::WriteLengthPrefixed(std::span<const uint8_t> msg) {
  std::vector<uint8_t> out;
  // Ten bytes hold the longest 64-bit varint.
  out.reserve(msg.size() + 10);
  protowire::AppendVarint(&out, msg.size());
  out.insert(out.end(), msg.begin(), msg.end());
  return Write(out);
}

}  // namespace corvex::net
