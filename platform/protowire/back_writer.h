// BackWriter: fills a buffer of exactly the needed size from its end towards its front.
//
// Writing back to front lets a nested message be written before its length: once its
// fields are in place, the bytes written since it began are its length, so a record is
// encoded in one pass with no sizing of nested records on the way down and no moves.
// Callers write the last field first, and within a field the value, then its length, then
// its key:
//
//   BackWriter w(buf);            // buf.size() == the record's encoded size
//   w.Raw(unknown_fields);        // kept unknown fields go last on the wire, so first here
//   w.Bytes(2, data);
//   size_t mark = w.written();
//   inner.WriteBack(w);
//   w.LengthAndKey(1, w.written() - mark);
//
// Thread safety: one thread per BackWriter; the buffer must stay alive while it is in use.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "platform/protowire/varint.h"
#include "platform/protowire/wire.h"

namespace corvex::protowire {

class BackWriter {
 public:
  explicit BackWriter(std::span<uint8_t> buf)
      : begin_(buf.data()), end_(buf.data() + buf.size()), p_(end_) {}

  // Bytes in place, in their order.
  void Raw(std::span<const uint8_t> b) {
    assert(static_cast<size_t>(p_ - begin_) >= b.size());
    p_ -= b.size();
    if (!b.empty()) std::memcpy(p_, b.data(), b.size());
  }
  void PlainVarint(uint64_t v) {
    size_t n = VarintSize(v);
    assert(static_cast<size_t>(p_ - begin_) >= n);
    p_ -= n;
    PutVarint(p_, v);
  }
  void Key(uint32_t number, WireType type) { PlainVarint(MakeKey(number, type)); }
  // The length and key of a length-delimited field whose `len` bytes are already written.
  void LengthAndKey(uint32_t number, size_t len) {
    PlainVarint(len);
    Key(number, WireType::kBytes);
  }
  void Varint(uint32_t number, uint64_t v) {
    PlainVarint(v);
    Key(number, WireType::kVarint);
  }
  void Bytes(uint32_t number, std::span<const uint8_t> b) {
    Raw(b);
    LengthAndKey(number, b.size());
  }
  void String(uint32_t number, std::string_view s) {
    Bytes(number, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  }

  size_t written() const { return static_cast<size_t>(end_ - p_); }

 private:
  uint8_t* begin_;
  uint8_t* end_;
  uint8_t* p_;
};

}  // namespace corvex::protowire
