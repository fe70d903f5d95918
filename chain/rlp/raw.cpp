/*
 * Splits raw RLP by reading one item header at a time. ReadKind checks the header and its bounds,
 * and the public functions then cut their views from the sizes it returns.
 */
#include "chain/rlp/raw.h"

namespace corvex::rlp {
namespace {

struct Head {
  rlp::Kind kind;
  uint64_t tagsize;
  uint64_t contentsize;
};

// Reads an n-byte big-endian length. The callers pass n from 1 to 8, so the value fits in 64 bits
// and b[0] exists.
Expected<uint64_t> ReadSize(std::span<const uint8_t> b, size_t n) {
  if (b.size() < n) return Fail(ErrUnexpectedEOF);
  uint64_t s = 0;
  for (size_t i = 0; i < n; i++) s = (s << 8) | b[i];
  // Lengths below 56 belong in the short form and a leading zero is redundant: b8 38 gives 56 and
  // passes, b8 05 fails.
  if (s < 56 || b[0] == 0) return Fail(ErrCanonSize);
  return s;
}

Expected<Head> ReadKind(std::span<const uint8_t> buf) {
  if (buf.empty()) return Fail(ErrUnexpectedEOF);
  uint8_t b = buf[0];
  Head h;
  if (b < 0x80) {
    h = {rlp::Kind::Byte, 0, 1};
  } else if (b < 0xb8) {
    h = {rlp::Kind::String, 1, uint64_t(b - 0x80)};
    // 81 05 is refused because 05 encodes itself. A lone 81 falls through to the length check
    // below.
    if (h.contentsize == 1 && buf.size() > 1 && buf[1] < 0x80) return Fail(ErrCanonSize);
  } else if (b < 0xc0) {
    auto s = ReadSize(buf.subspan(1), b - 0xb7);
    if (!s) return Fail(s.error());
    h = {rlp::Kind::String, uint64_t(1 + b - 0xb7), *s};
  } else if (b < 0xf8) {
    h = {rlp::Kind::List, 1, uint64_t(b - 0xc0)};
  } else {
    auto s = ReadSize(buf.subspan(1), b - 0xf7);
    if (!s) return Fail(s.error());
    h = {rlp::Kind::List, uint64_t(1 + b - 0xf7), *s};
  }
  // Subtracting avoids the overflow that tagsize + contentsize could have with a huge length.
  // tagsize never exceeds buf.size() here.
  if (h.contentsize > buf.size() - h.tagsize) return Fail(ErrValueTooLarge);
  return h;
}

}  // namespace

Expected<SplitResult> Split(std::span<const uint8_t> b) {
  auto h = ReadKind(b);
  if (!h) return Fail(h.error());
  return SplitResult{h->kind, b.subspan(h->tagsize, h->contentsize),
                     b.subspan(h->tagsize + h->contentsize)};
}

Expected<SplitParts> SplitString(std::span<const uint8_t> b) {
  auto r = Split(b);
  if (!r) return Fail(r.error());
  if (r->kind == rlp::Kind::List) return Fail(ErrExpectedString);
  return SplitParts{r->content, r->rest};
}

Expected<SplitParts> SplitList(std::span<const uint8_t> b) {
  auto r = Split(b);
  if (!r) return Fail(r.error());
  if (r->kind != rlp::Kind::List) return Fail(ErrExpectedList);
  return SplitParts{r->content, r->rest};
}

Expected<size_t> CountValues(std::span<const uint8_t> b) {
  size_t n = 0;
  while (!b.empty()) {
    auto h = ReadKind(b);
    if (!h) return Fail(h.error());
    // Each item takes at least one byte, so the loop ends. Nested lists are skipped whole and
    // count as one.
    b = b.subspan(h->tagsize + h->contentsize);
    n++;
  }
  return n;
}

}  // namespace corvex::rlp
