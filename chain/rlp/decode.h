// The decoder: DecodeBytes, Decode and Stream::Decode, driven by the target's type.
//
// Typed failures read "rlp: <message> for <type name><path>": the message, the type's name
// as error texts give it (types.h), and the path from the outermost value in, e.g.
//   rlp: input string too long for uint8, decoding into (T).Items[2]
// They match detail::kErrDecodeKind, and the stream error they came from, in Is().
//
// After an error the target may hold a partly decoded value; only pointers are left
// unchanged by a failed decode.
//
// Thread safety: DecodeBytes and Decode make their own streams and may run on many
// threads at once; a Stream belongs to one thread.
#pragma once

#include <gmpxx.h>

#include <string>
#include <string_view>
#include <vector>

#include "chain/rlp/any.h"
#include "chain/rlp/errors.h"
#include "chain/rlp/stream.h"
#include "chain/rlp/typecache.h"
#include "chain/rlp/types.h"

namespace corvex::rlp {
namespace detail {

// "rlp: <msg> for <type>"; `cause` is the stream error it stands for, if any.
Error DecodeError(std::string_view msg, const std::string& type_name, const Error& cause = {});
// Turns the stream errors that have a typed form into one for type_name.
Error WrapStreamError(const Error& err, const std::string& type_name);
// Adds a path piece ("[2]", ".Items", "(T)") to a typed error; others pass unchanged.
Error AddErrorContext(const Error& err, std::string_view piece);
bool HasPathPieces(const Error& err);
bool IsDecodeError(const Error& err);

struct StreamAccess {
  static Expected<uint64_t> UintN(Stream& s, int bits) { return s.UintN(bits); }
  static Status DecodeByteArray(Stream& s, std::span<uint8_t> out, const std::string& name);
  // *got_bytes tells whether a string was read (a null pointer target is then set).
  static Status DecodeBigInt(Stream& s, mpz_class& out, const std::string& name,
                             bool* got_bytes = nullptr);
  static void Rearm(Stream& s) { s.Rearm(); }
};

template <class T, unsigned tg = 0>
Status Dec(Stream& s, T& v);

template <class E, class V>
Status DecodeSliceElems(Stream& s, V& v) {
  std::vector<E>& vec = v;
  size_t i = 0;
  for (;; i++) {
    if (i >= vec.size()) vec.emplace_back();
    Status st;
    if constexpr (std::is_same_v<E, bool>) {
      bool b = false;
      st = Dec<bool>(s, b);
      if (st) vec[i] = b;
    } else {
      st = Dec<E>(s, vec[i]);
    }
    if (!st) {
      if (st.error() == EOL) break;
      return Fail(AddErrorContext(st.error(), "[" + std::to_string(i) + "]"));
    }
  }
  vec.resize(i);
  return {};
}

template <class T>
Status DecodeFields(Stream& s, T& v) {
  if (auto r = s.List(); !r) return Fail(WrapStreamError(r.error(), TypeName<T>()));
  Status st;
  [&]<size_t... I>(std::index_sequence<I...>) {
    [[maybe_unused]] auto one = [&]<size_t J>(std::integral_constant<size_t, J>) -> bool {
      constexpr unsigned ftg = FieldTags<T, J>();
      if constexpr (ftg & kTagIgnored) {
        return true;
      } else {
        constexpr auto f = FieldOf<T, J>();
        st = Dec<FieldType<T, J>, ftg>(s, v.*(f.ptr));
        if (st) return true;
        if (st.error() == EOL)
          st = Fail(DecodeError("too few elements", TypeName<T>()));
        else
          st = Fail(AddErrorContext(st.error(), "." + std::string(f.name)));
        return false;
      }
    };
    (void)(one(std::integral_constant<size_t, I>{}) && ...);
  }(std::make_index_sequence<FieldCount<T>()>{});
  if (!st) return st;
  if (auto e = s.ListEnd(); !e) return Fail(WrapStreamError(e.error(), TypeName<T>()));
  return {};
}

Status DecodeAny(Stream& s, Any& v);

template <class T, unsigned tg>
Status Dec(Stream& s, T& v) {
  constexpr Cat c = CategoryOf<T>();
  if constexpr (c == Cat::kRaw) {
    auto r = s.Raw();
    if (!r) return Fail(r.error());
    static_cast<std::vector<uint8_t>&>(v) = std::move(*r);
    return {};
  } else if constexpr (HasDecodeRLP<T>) {
    return v.DecodeRLP(s);
  } else if constexpr (PtrToDecoder<T>()) {
    if (!v) v = PtrTraits<T>::New();
    return v->DecodeRLP(s);
  } else if constexpr (c == Cat::kBigPtr) {
    if (!v) {
      T fresh = PtrTraits<T>::New();
      bool got = false;
      auto st = StreamAccess::DecodeBigInt(s, *fresh, "*big.Int", &got);
      if (got) v = std::move(fresh);  // set once a string was read, as a value or not
      return st;
    }
    return StreamAccess::DecodeBigInt(s, *v, "*big.Int");
  } else if constexpr (c == Cat::kBig) {
    return StreamAccess::DecodeBigInt(s, v, "*big.Int");
  } else if constexpr (c == Cat::kUint) {
    auto r = StreamAccess::UintN(s, sizeof(T) * 8);
    if (!r) return Fail(WrapStreamError(r.error(), TypeName<T>()));
    v = static_cast<T>(*r);
    return {};
  } else if constexpr (c == Cat::kBool) {
    auto r = s.Bool();
    if (!r) return Fail(WrapStreamError(r.error(), TypeName<T>()));
    v = *r;
    return {};
  } else if constexpr (c == Cat::kString) {
    auto r = s.Bytes();
    if (!r) return Fail(WrapStreamError(r.error(), TypeName<T>()));
    v.assign(r->begin(), r->end());
    return {};
  } else if constexpr (c == Cat::kByteSlice) {
    auto r = s.Bytes();
    if (!r) return Fail(WrapStreamError(r.error(), TypeName<T>()));
    using E = VecElem<T>;
    std::vector<E>& vec = v;
    if constexpr (std::is_same_v<E, uint8_t>) {
      vec = std::move(*r);
    } else {
      vec.assign(reinterpret_cast<const E*>(r->data()),
                 reinterpret_cast<const E*>(r->data() + r->size()));
    }
    return {};
  } else if constexpr (c == Cat::kByteArray) {
    return StreamAccess::DecodeByteArray(
        s, {reinterpret_cast<uint8_t*>(v.data()), ArrLen<T>}, TypeName<T>());
  } else if constexpr (c == Cat::kSlice) {
    using E = VecElem<T>;
    if constexpr (tg & kTagTail) {
      return DecodeSliceElems<E>(s, v);
    } else {
      auto r = s.List();
      if (!r) return Fail(WrapStreamError(r.error(), TypeName<T>()));
      if (*r == 0) {
        static_cast<std::vector<E>&>(v).clear();
        return s.ListEnd();
      }
      if (auto st = DecodeSliceElems<E>(s, v); !st) return st;
      return s.ListEnd();
    }
  } else if constexpr (c == Cat::kArray) {
    using E = ArrElem<T>;
    auto r = s.List();
    if (!r) return Fail(WrapStreamError(r.error(), TypeName<T>()));
    for (size_t i = 0; i < ArrLen<T>; i++) {
      auto st = Dec<E>(s, v[i]);
      if (!st) {
        if (st.error() == EOL)
          return Fail(DecodeError("input list has too few elements", TypeName<T>()));
        return Fail(AddErrorContext(st.error(), "[" + std::to_string(i) + "]"));
      }
    }
    if (auto e = s.ListEnd(); !e) return Fail(WrapStreamError(e.error(), TypeName<T>()));
    return {};
  } else if constexpr (c == Cat::kRecord) {
    return DecodeFields(s, v);
  } else if constexpr (c == Cat::kPtr) {
    using E = Pointee<T>;
    if constexpr (tg & kTagNil) {
      auto k = s.Kind();
      if (!k || (k->size == 0 && k->kind != Kind::Byte)) {
        // The empty item (or a bad header) is consumed and the pointer left null.
        StreamAccess::Rearm(s);
        v = T();
        if (!k) return Fail(k.error());
        return {};
      }
    }
    if (v) return Dec<E>(s, *v);
    T fresh = PtrTraits<T>::New();
    if (auto st = Dec<E>(s, *fresh); !st) return st;
    v = std::move(fresh);
    return {};
  } else if constexpr (c == Cat::kAny) {
    return DecodeAny(s, v);
  } else {
    // Interfaces with operations of their own, and everything the codec cannot handle.
    return Fail(NotSerializable(TypeName<T>()));
  }
}

}  // namespace detail

template <class T>
Status Stream::Decode(T* val) {
  if (val == nullptr) return Fail(detail::errDecodeIntoNil);
  if (auto st = detail::Checked<T>(); !st) return st;
  auto st = detail::Dec<T>(*this, *val);
  if (!st && detail::HasPathPieces(st.error()))
    return Fail(detail::AddErrorContext(st.error(), "(" + TypeName<T>() + ")"));
  return st;
}

// Decodes exactly one value from b into *val. Bytes left after it give
// ErrMoreThanOneValue, the value having been stored all the same.
template <class T>
Status DecodeBytes(std::span<const uint8_t> b, T* val) {
  BytesReader r(b);
  Stream s(&r, b.size());
  if (auto st = s.Decode(val); !st) return st;
  if (r.Len() > 0) return Fail(ErrMoreThanOneValue);
  return {};
}

// Decodes one value from r into *val; what follows it is left unread (except what a
// BufferedReader put around a plain Reader has read ahead).
template <class T>
Status Decode(Reader& r, T* val) {
  Stream s(&r, 0);
  return s.Decode(val);
}

}  // namespace corvex::rlp
