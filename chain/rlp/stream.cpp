/*
 * Pulls RLP items off a reader one header at a time. Kind reads a header and holds it in kind_,
 * size_ and byteval_, or holds its error in kinderr_, until a content read, List or ListEnd rearms
 * the stream. Bytes, Raw, UintN and List start from that held header, so a call refused for the
 * wrong kind leaves the item ahead. Reads are charged through WillRead to the innermost open list
 * and to the input limit, while stack_ tracks the open lists.
 */
#include "chain/rlp/stream.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "chain/rlp/encbuf.h"

namespace corvex::rlp {
namespace {
// Unlimited streams read long strings in pieces of at least this size.
constexpr uint64_t kChunk = 64 << 10;
}  // namespace

void Stream::Reset(Reader* r, uint64_t input_limit) {
  r_ = r;
  mem_ = r->AsBytesReader();
  // An explicit limit may exceed what the reader holds; reads then run into the end of the input
  // and give ErrUnexpectedEOF.
  if (input_limit > 0) {
    remaining_ = input_limit;
    limited_ = true;
  } else if (mem_) {
    remaining_ = mem_->Len();
    limited_ = true;
  } else {
    remaining_ = 0;
    limited_ = false;
  }
  br_ = r->AsByteReader();
  // Headers are read byte by byte, so a reader without single-byte reads gets a buffer owned by
  // this stream and reused by later Resets.
  if (!br_) {
    if (own_)
      own_->Reset(r);
    else
      own_ = std::make_unique<BufferedReader>(r);
    br_ = own_.get();
  }
  stack_.clear();
  size_ = 0;
  kind_ = -1;
  kinderr_ = Error();
}

Expected<KindSize> Stream::Kind() {
  if (kind_ == -1) {
    kinderr_ = Error();
    // kind_ stays -1 here, so EOL repeats until ListEnd is called.
    if (!stack_.empty() && stack_.back().pos == stack_.back().size) return Fail(EOL);
    auto k = ReadKind();
    if (!k) {
      // Any value but -1 marks the header as held, so later calls return the same error instead of
      // reading on from mid-header.
      kind_ = static_cast<int>(rlp::Kind::Byte);
      size_ = 0;
      kinderr_ = k.error();
    } else {
      kind_ = static_cast<int>(k->kind);
      size_ = k->size;
      if (!stack_.empty()) {
        // pos never passes size, so the subtraction cannot wrap.
        if (size_ > stack_.back().size - stack_.back().pos) kinderr_ = ErrElemTooLarge;
      } else if (limited_ && size_ > remaining_) {
        kinderr_ = ErrValueTooLarge;
      }
    }
  }
  if (kinderr_) return Fail(kinderr_);
  return KindSize{static_cast<rlp::Kind>(kind_), size_};
}

Expected<KindSize> Stream::ReadKind() {
  auto b = ReadByte();
  if (!b) {
    Error e = b.error();
    // Running out before the first byte of a top-level item is a clean end, whether the input or
    // the limit ended. Inside a list it stays an error.
    if (stack_.empty() && (e == ErrUnexpectedEOF || e == ErrValueTooLarge)) e = ErrEOF;
    return Fail(e);
  }
  byteval_ = 0;
  uint8_t c = *b;
  if (c < 0x80) {
    byteval_ = c;
    return KindSize{rlp::Kind::Byte, 0};
  }
  if (c < 0xb8) return KindSize{rlp::Kind::String, uint64_t(c - 0x80)};
  if (c < 0xc0) {
    // The prefix gives the number of size bytes, 1 to 8: B8 38 has one and announces 56 bytes of
    // content.
    auto s = ReadUint(c - 0xb7);
    if (!s) return Fail(s.error());
    // Sizes below 56 fit in the one-byte header, so the long form is refused for them.
    if (*s < 56) return Fail(ErrCanonSize);
    return KindSize{rlp::Kind::String, *s};
  }
  if (c < 0xf8) return KindSize{rlp::Kind::List, uint64_t(c - 0xc0)};
  auto s = ReadUint(c - 0xf7);
  if (!s) return Fail(s.error());
  if (*s < 56) return Fail(ErrCanonSize);
  return KindSize{rlp::Kind::List, *s};
}

Expected<uint64_t> Stream::ReadUint(size_t n) {
  if (n == 0) {
    // Nothing is read for an empty integer, so WillRead does not release the held header.
    Rearm();
    return 0;
  }
  if (n == 1) {
    auto b = ReadByte();
    if (!b) return Fail(b.error());
    return *b;
  }
  uint8_t buf[8] = {};
  // n is at most 8. Bytes are right-aligned for big-endian assembly: 01 00 lands in buf[6] and
  // buf[7] and gives 256.
  if (auto st = ReadFull({buf + 8 - n, n}); !st) return Fail(st.error());
  if (buf[8 - n] == 0) return Fail(ErrCanonSize);
  uint64_t v = 0;
  for (uint8_t x : buf) v = (v << 8) | x;
  return v;
}

Status Stream::WillRead(uint64_t n) {
  // Content is about to be consumed, so the held header no longer describes what lies ahead.
  Rearm();
  if (!stack_.empty()) {
    ListPos& top = stack_.back();
    if (n > top.size - top.pos) return Fail(ErrElemTooLarge);
    top.pos += n;
  }
  if (limited_) {
    if (n > remaining_) return Fail(ErrValueTooLarge);
    remaining_ -= n;
  }
  return {};
}

Expected<uint8_t> Stream::ReadByte() {
  if (auto st = WillRead(1); !st) return Fail(st.error());
  if (mem_) {
    if (mem_->pos_ == mem_->data_.size()) return Fail(ErrUnexpectedEOF);
    // Advances the reader's own position, so another stream on the same reader continues from
    // here.
    return mem_->data_[mem_->pos_++];
  }
  auto b = br_->ReadByte();
  if (!b && b.error() == ErrEOF) return Fail(ErrUnexpectedEOF);
  return b;
}

// Charges nothing: the caller must have passed WillRead for these bytes first.
Status Stream::ReadRaw(std::span<uint8_t> b) {
  if (mem_) {
    size_t avail = mem_->data_.size() - mem_->pos_;
    size_t n = std::min(avail, b.size());
    if (n) std::memcpy(b.data(), mem_->data_.data() + mem_->pos_, n);
    mem_->pos_ += n;
    if (n < b.size()) return Fail(ErrUnexpectedEOF);
    return {};
  }
  size_t done = 0;
  while (done < b.size()) {
    auto n = br_->Read(b.subspan(done));
    if (!n) return Fail(n.error() == ErrEOF ? ErrUnexpectedEOF : n.error());
    done += *n;
  }
  return {};
}

Status Stream::ReadFull(std::span<uint8_t> b) {
  if (auto st = WillRead(b.size()); !st) return st;
  return ReadRaw(b);
}

Status Stream::ReadContent(std::vector<uint8_t>& out, size_t offset, uint64_t n) {
  if (auto st = WillRead(n); !st) return st;
  if (limited_) {
    // The limit, which the caller chose, bounds the size: read it in one go.
    out.resize(offset + n);
    return ReadRaw({out.data() + offset, n});
  }
  // No limit: grow with what has arrived, so a header alone allocates little.
  uint64_t done = 0;
  while (done < n) {
    // Pieces run 64, 64, 128, 256 KiB, so the buffer at most doubles what has arrived once past
    // the first piece.
    uint64_t piece = std::min<uint64_t>(n - done, std::max<uint64_t>(kChunk, done));
    out.resize(offset + done + piece);
    if (auto st = ReadRaw({out.data() + offset + done, piece}); !st) return st;
    done += piece;
  }
  return {};
}

Expected<std::vector<uint8_t>> Stream::Bytes() {
  auto k = Kind();
  if (!k) return Fail(k.error());
  switch (k->kind) {
    case rlp::Kind::Byte:
      // The value came with the header; only the hold needs releasing.
      Rearm();
      return std::vector<uint8_t>{byteval_};
    case rlp::Kind::String: {
      std::vector<uint8_t> out;
      if (auto st = ReadContent(out, 0, k->size); !st) return Fail(st.error());
      // A lone byte below 80 must be its own encoding: 81 05 is refused, 81 80 is accepted.
      if (out.size() == 1 && out[0] < 0x80) return Fail(ErrCanonSize);
      return out;
    }
    default:
      return Fail(ErrExpectedString);
  }
}

Expected<std::vector<uint8_t>> Stream::Raw() {
  auto k = Kind();
  if (!k) return Fail(k.error());
  if (k->kind == rlp::Kind::Byte) {
    Rearm();
    return std::vector<uint8_t>{byteval_};
  }
  uint8_t head[9];
  // The header bytes were not kept, but ReadKind accepts only the shortest size form, so
  // rebuilding from the size gives the same bytes. Content is not examined: 81 05 is returned as
  // it stands.
  size_t hs = k->kind == rlp::Kind::String ? detail::puthead(head, 0x80, 0xb7, k->size)
                                           : detail::puthead(head, 0xc0, 0xf7, k->size);
  std::vector<uint8_t> out(head, head + hs);
  if (auto st = ReadContent(out, hs, k->size); !st) return Fail(st.error());
  return out;
}

Expected<uint64_t> Stream::UintN(int maxbits) {
  auto k = Kind();
  if (!k) return Fail(k.error());
  switch (k->kind) {
    case rlp::Kind::Byte:
      if (byteval_ == 0) return Fail(ErrCanonInt);  // zero is written 80
      Rearm();
      return byteval_;
    case rlp::Kind::String: {
      // Checked before reading, which also keeps ReadUint within its 8-byte buffer.
      if (k->size > uint64_t(maxbits / 8)) return Fail(detail::errUintOverflow);
      auto v = ReadUint(k->size);
      // For an integer, a leading zero as in 82 00 05 is a fault of the value, not of a size.
      if (!v) return Fail(v.error() == ErrCanonSize ? ErrCanonInt : v.error());
      // Catches 81 05, which must be written 05; size 0 is the valid zero.
      if (k->size > 0 && *v < 128) return Fail(ErrCanonSize);
      return *v;
    }
    default:
      return Fail(ErrExpectedString);
  }
}

Expected<uint64_t> Stream::Uint() { return UintN(64); }

Expected<bool> Stream::Bool() {
  auto v = UintN(8);
  if (!v) return Fail(v.error());
  if (*v == 0) return false;
  if (*v == 1) return true;
  return Fail(fmt::format("rlp: invalid boolean value: {}", *v));
}

Expected<uint64_t> Stream::List() {
  auto k = Kind();
  if (!k) return Fail(k.error());
  if (k->kind != rlp::Kind::List) return Fail(ErrExpectedList);
  if (stack_.size() >= kMaxListDepth) return Fail(ErrTooDeep);
  // The list's header is already charged to the parent; its content is charged to this new entry.
  stack_.push_back(ListPos{0, k->size});
  Rearm();
  size_ = 0;
  return k->size;
}

Status Stream::ListEnd() {
  if (stack_.empty()) return Fail(detail::errNotInList);
  ListPos top = stack_.back();
  if (top.pos < top.size) return Fail(detail::errNotAtEOL);
  stack_.pop_back();
  // Charges the parent for the whole content at once. In C3 C2 01 02 the outer pos goes from 1 to
  // 3, its end. remaining_ was already reduced as the items were read.
  if (!stack_.empty()) stack_.back().pos += top.size;
  Rearm();
  size_ = 0;
  return {};
}

}  // namespace corvex::rlp
