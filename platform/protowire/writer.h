// Writer: appends protobuf fields to a byte vector, in the order the caller writes them.
//
// Codecs write their fields in ascending field-number order with shortest varints, which
// makes the encoding deterministic: peer IDs hash encoded keys and signatures cover encoded
// records, so the same value must always give the same bytes.
//
//   std::vector<uint8_t> out;
//   Writer w(&out);
//   w.Varint(1, type);
//   w.Bytes(2, data);
//   w.Message(3, [&](Writer& inner) { inner.Bytes(1, addr); });
//
// Thread safety: one thread per Writer; *out must stay alive while the Writer is in use.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/protowire/varint.h"
#include "platform/protowire/wire.h"

namespace corvex::protowire {

// Bytes of a key, and of whole fields, for sizing buffers ahead.
constexpr size_t KeySize(uint32_t number) { return VarintSize(MakeKey(number, WireType::kVarint)); }
constexpr size_t VarintFieldSize(uint32_t number, uint64_t v) {
  return KeySize(number) + VarintSize(v);
}
constexpr size_t BytesFieldSize(uint32_t number, size_t len) {
  return KeySize(number) + VarintSize(len) + len;
}

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>* out) : out_(out) {}

  void Key(uint32_t number, WireType type) { AppendVarint(out_, MakeKey(number, type)); }
  void Varint(uint32_t number, uint64_t v) {
    uint8_t buf[2 * kMaxVarintBytes];
    uint8_t* p = PutVarint(buf, MakeKey(number, WireType::kVarint));
    p = PutVarint(p, v);
    out_->insert(out_->end(), buf, p);
  }
  // int32 and int64 go on the wire sign-extended to 64 bits (ten bytes when negative).
  void Int64(uint32_t number, int64_t v) { Varint(number, static_cast<uint64_t>(v)); }
  void Bool(uint32_t number, bool v) { Varint(number, v ? 1 : 0); }
  void Fixed32(uint32_t number, uint32_t v) {
    Key(number, WireType::kFixed32);
    AppendLE(v, 4);
  }
  void Fixed64(uint32_t number, uint64_t v) {
    Key(number, WireType::kFixed64);
    AppendLE(v, 8);
  }
  void Bytes(uint32_t number, std::span<const uint8_t> b) {
    uint8_t buf[2 * kMaxVarintBytes];
    uint8_t* p = PutVarint(buf, MakeKey(number, WireType::kBytes));
    p = PutVarint(p, b.size());
    out_->insert(out_->end(), buf, p);
    out_->insert(out_->end(), b.begin(), b.end());
  }
  void String(uint32_t number, std::string_view s) {
    Bytes(number, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  }
  // A nested message: fill(Writer&) writes its fields, which land in place; the length
  // prefix is fixed up afterwards (a move of the body only when it reaches 128 bytes).
  template <typename Fn>
  void Message(uint32_t number, Fn&& fill) {
    Key(number, WireType::kBytes);
    size_t len_at = out_->size();
    out_->push_back(0);
    Writer inner(out_);
    fill(inner);
    size_t len = out_->size() - len_at - 1;
    size_t n = VarintSize(len);
    if (n > 1) out_->insert(out_->begin() + static_cast<ptrdiff_t>(len_at) + 1, n - 1, 0);
    PutVarint(out_->data() + len_at, len);
  }
  // Bytes already in wire form, such as unknown fields kept from a decode.
  void Raw(std::span<const uint8_t> b) { out_->insert(out_->end(), b.begin(), b.end()); }

  std::vector<uint8_t>* out() const { return out_; }

 private:
  void AppendLE(uint64_t v, int n) {
    for (int i = 0; i < n; i++) out_->push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::vector<uint8_t>* out_;
};

}  // namespace corvex::protowire
