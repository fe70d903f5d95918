// The encoder: EncodeToBytes and Encode, driven by the value's type (see types.h for
// the mapping and rlp.h for records).
//
// Thread safety: Encode and EncodeToBytes may run on many threads at once; each call
// takes its own buffer from the shared pool.
#pragma once

#include <gmpxx.h>

#include <cstring>
#include <vector>

#include "chain/rlp/encbuf.h"
#include "chain/rlp/errors.h"
#include "chain/rlp/typecache.h"
#include "chain/rlp/types.h"

namespace corvex::rlp {
namespace detail {

extern const Error kErrNegativeBigInt;  // "rlp: cannot encode negative *big.Int"

Status WriteBigInt(const mpz_class& v, EncBuf& b);

template <class T, unsigned tg = 0>
Status Write(const T& v, EncBuf& b);

// A null pointer to E: 80 for a byte array, C0 for a record or other array (without
// looking into it, so a record that refers to itself cannot recurse), else E's zero
// value as E's writer writes it.
template <class E>
Status WriteNull(EncBuf& b) {
  constexpr Cat c = CategoryOf<E>();
  if constexpr (c == Cat::kByteArray) {
    b.AppendByte(0x80);
  } else if constexpr (c == Cat::kRecord || c == Cat::kArray || c == Cat::kIface ||
                       std::is_abstract_v<E> || !std::is_default_constructible_v<E>) {
    b.AppendByte(0xc0);
  } else {
    return Write<E>(E{}, b);
  }
  return {};
}

// A record: a list of its declared fields, less those marked "-".
template <class T>
Status WriteFields(const T& v, EncBuf& b) {
  size_t lh = b.List();
  Status st;
  [&]<size_t... I>(std::index_sequence<I...>) {
    [[maybe_unused]] auto one = [&]<size_t J>(std::integral_constant<size_t, J>) -> bool {
      constexpr unsigned ftg = FieldTags<T, J>();
      if constexpr (ftg & kTagIgnored) {
        return true;
      } else {
        st = Write<FieldType<T, J>, ftg>(v.*(FieldOf<T, J>().ptr), b);
        return bool(st);
      }
    };
    (void)(one(std::integral_constant<size_t, I>{}) && ...);
  }(std::make_index_sequence<FieldCount<T>()>{});
  b.ListEnd(lh);
  return st;
}

template <class T, unsigned tg>
Status Write(const T& v, EncBuf& b) {
  constexpr Cat c = CategoryOf<T>();
  if constexpr (c == Cat::kRaw) {
    return b.Write(v);
  } else if constexpr (HasEncodeRLP<T>) {
    EncBuf::HookScope hook(b);
    return v.EncodeRLP(b);
  } else if constexpr (c == Cat::kIface) {
    if (!v) {
      b.AppendByte(0xc0);
      return {};
    }
    EncBuf::HookScope hook(b);
    return v->EncodeRLP(b);
  } else if constexpr (PtrToEncoder<T>()) {
    if (!v) return WriteNull<Pointee<T>>(b);
    EncBuf::HookScope hook(b);
    return v->EncodeRLP(b);
  } else if constexpr (c == Cat::kAny) {
    return v.WriteTo(b);  // Any is complete wherever a record holds one (any.h)
  } else if constexpr (c == Cat::kBigPtr) {
    if (!v) {
      b.AppendByte(0x80);
      return {};
    }
    return WriteBigInt(*v, b);
  } else if constexpr (c == Cat::kBig) {
    return WriteBigInt(v, b);
  } else if constexpr (c == Cat::kUint) {
    b.EncodeUint(static_cast<uint64_t>(v));
    return {};
  } else if constexpr (c == Cat::kBool) {
    b.AppendByte(v ? 0x01 : 0x80);
    return {};
  } else if constexpr (c == Cat::kString) {
    b.EncodeString({reinterpret_cast<const uint8_t*>(v.data()), v.size()});
    return {};
  } else if constexpr (c == Cat::kByteSlice || c == Cat::kByteArray) {
    b.EncodeString({reinterpret_cast<const uint8_t*>(v.data()), v.size()});
    return {};
  } else if constexpr (c == Cat::kSlice || c == Cat::kArray) {
    using E = ElemOf<T>;
    if constexpr (tg & kTagTail) {
      for (const E& e : v) {
        if (auto st = Write<E>(e, b); !st) return st;
      }
      return {};
    } else {
      size_t lh = b.List();
      Status st;
      for (const E& e : v) {
        st = Write<E>(e, b);
        if (!st) break;
      }
      b.ListEnd(lh);
      return st;
    }
  } else if constexpr (c == Cat::kRecord) {
    return WriteFields(v, b);
  } else if constexpr (c == Cat::kPtr) {
    if (!v) return WriteNull<Pointee<T>>(b);
    return Write<Pointee<T>>(*v, b);
  } else {
    return Fail(NotSerializable(TypeName<T>()));
  }
}

// A value at the top of an encoding or held by an Any: its type tree is checked once.
template <class T>
Status WriteTop(const T& v, EncBuf& b) {
  if (auto st = Checked<T>(); !st) return st;
  return Write<T>(v, b);
}

}  // namespace detail

// Writes the RLP encoding of v to w. When w is an encoding buffer (an EncodeRLP handed
// one), v is appended to it directly; otherwise nothing reaches w when encoding fails.
template <class T>
Status Encode(Writer& w, const T& v) {
  if (EncBuf* eb = w.AsEncBuf()) return detail::WriteTop(v, *eb);
  detail::PooledEncBuf buf;
  if (auto st = detail::WriteTop(v, *buf); !st) return st;
  return buf->ToWriter(w);
}

// The RLP encoding of v as a new byte string.
template <class T>
Expected<std::vector<uint8_t>> EncodeToBytes(const T& v) {
  detail::PooledEncBuf buf;
  if (auto st = detail::WriteTop(v, *buf); !st) return Fail(st.error());
  return buf->ToBytes();
}

// Writes the fields of record v as its declaration gives them, ignoring any EncodeRLP
// of its own: for an EncodeRLP (e.g. of an rlp::Interface implementation) that wants
// the declared form.
template <class T>
  requires detail::HasRecordDecl<T>
Status EncodeRecord(Writer& w, const T& v) {
  if (auto st = detail::FieldsChecked<T>(); !st) return st;
  if (EncBuf* eb = w.AsEncBuf()) return detail::WriteFields(v, *eb);
  detail::PooledEncBuf buf;
  if (auto st = detail::WriteFields(v, *buf); !st) return st;
  return buf->ToWriter(w);
}

}  // namespace corvex::rlp
