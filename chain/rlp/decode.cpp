/*
 * Supplies the parts of the decoder that are not templates: building typed error texts, and
 * reading byte arrays, big integers and Any values from a Stream. An error text starts as a bare
 * message for a type. As the failure returns through nested values, each level puts its piece in
 * front of the path, which so grows from the inside out.
 */
#include "chain/rlp/decode.h"

#include <cstring>

namespace corvex::rlp::detail {
namespace {
// AddErrorContext cuts off exactly this prefix, so a stored path must begin with it.
constexpr std::string_view kInto = ", decoding into ";
}

Error DecodeError(std::string_view msg, const std::string& type_name, const Error& cause) {
  std::string base = "rlp: " + std::string(msg) + " for " + type_name;
  // The cause carries the bare text, so that path pieces can be added later on.
  return Error::OfKind(kErrDecodeKind, base, Error::Wrap(cause, base));
}

bool IsDecodeError(const Error& err) {
  const Error* c = err.cause();
  return err.Is(kErrDecodeKind) && c && err.message().compare(0, c->message().size(),
                                                                c->message()) == 0;
}

bool HasPathPieces(const Error& err) {
  return IsDecodeError(err) && err.message().size() > err.cause()->message().size();
}

// A new piece goes in front of the path already there: "[2]" and then ".Items" give ", decoding
// into .Items[2]".
Error AddErrorContext(const Error& err, std::string_view piece) {
  if (!IsDecodeError(err)) return err;
  const std::string& base = err.cause()->message();
  std::string rest = err.message().substr(base.size());  // "" or ", decoding into ..."
  std::string text = base + std::string(kInto) + std::string(piece);
  if (!rest.empty()) text += rest.substr(kInto.size());
  return Error::OfKind(kErrDecodeKind, std::move(text), *err.cause());
}

Error WrapStreamError(const Error& err, const std::string& type_name) {
  if (err == ErrCanonInt)
    return DecodeError("non-canonical integer (leading zero bytes)", type_name, err);
  if (err == ErrCanonSize) return DecodeError("non-canonical size information", type_name, err);
  if (err == ErrExpectedList) return DecodeError("expected input list", type_name, err);
  if (err == ErrExpectedString)
    return DecodeError("expected input string or byte", type_name, err);
  if (err == errUintOverflow) return DecodeError("input string too long", type_name, err);
  if (err == errNotAtEOL) return DecodeError("input list has too many elements", type_name, err);
  // Other errors keep their identity; the list loops depend on it to recognise EOL.
  return err;
}

Status StreamAccess::DecodeByteArray(Stream& s, std::span<uint8_t> out,
                                     const std::string& name) {
  auto k = s.Kind();
  if (!k) return Fail(k.error());
  size_t n = out.size();
  switch (k->kind) {
    case Kind::Byte:
      if (n == 0) return Fail(DecodeError("input string too long", name));
      if (n > 1) return Fail(DecodeError("input string too short", name));
      out[0] = s.byteval_;
      // Kind has left the byte in byteval_; Rearm lets the next call read a new item.
      s.Rearm();
      return {};
    case Kind::String:
      if (k->size > n) return Fail(DecodeError("input string too long", name));
      if (k->size < n) return Fail(DecodeError("input string too short", name));
      if (auto st = s.ReadFull(out); !st) return st;
      // 81 05 is refused, since 05 stands for itself; 81 80 is right.
      if (n == 1 && out[0] < 0x80) return Fail(WrapStreamError(ErrCanonSize, name));
      return {};
    default:
      return Fail(WrapStreamError(ErrExpectedString, name));
  }
}

Status StreamAccess::DecodeBigInt(Stream& s, mpz_class& out, const std::string& name,
                                  bool* got_bytes) {
  auto b = s.Bytes();
  if (!b) return Fail(WrapStreamError(b.error(), name));
  // Set before the zero check, so a null pointer target is set even when 00 01 is then refused.
  if (got_bytes) *got_bytes = true;
  if (!b->empty() && (*b)[0] == 0) return Fail(WrapStreamError(ErrCanonInt, name));
  if (b->empty()) {
    out = 0;
  } else {
    // Most significant byte first: 04 00 gives 1024.
    mpz_import(out.get_mpz_t(), b->size(), 1, 1, 1, 0, b->data());
  }
  return {};
}

Status DecodeAny(Stream& s, Any& v) {
  auto k = s.Kind();
  if (!k) return Fail(k.error());
  if (k->kind == Kind::List) {
    std::vector<Any> list;
    if (auto st = Dec<std::vector<Any>>(s, list); !st) return st;
    // v changes only once the whole list is read; a failure leaves the old value.
    v = Any(std::move(list));
    return {};
  }
  auto b = s.Bytes();
  if (!b) return Fail(b.error());
  v = Any(std::move(*b));
  return {};
}

}  // namespace corvex::rlp::detail
