// The type cache: which types and option sets the codec has found usable.
//
// The writers and decoders themselves are templates, made by the compiler once per
// type and options; what is left to do at run time is to check each type tree once
// (record options, field types, element and pointed-to types) and to fail it, with the
// codec's error texts, each time it is used when it cannot be handled. Every top-level
// Encode and Decode asks Checked<T>(), which after the first success is one atomic load.
//
// The cache maps (type, options) to an entry, guarded by one reader-writer lock. An
// entry is stored empty before its type is made, so a record that reaches itself
// through a pointer or a list finds its own entry and the walk ends; a failed type's
// entry is removed again, so the next use tries again and fails the same way.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <atomic>
#include <string>
#include <typeindex>
#include <utility>

#include <fmt/format.h>

#include "chain/rlp/types.h"

namespace corvex::rlp::detail {

struct TypeKey {
  std::type_index type;
  unsigned tags;
  bool operator==(const TypeKey&) const = default;
};

using GenFn = Status (*)();

// Looks the key up under the read lock; on a miss makes the type under the write lock.
Status CachedTypeInfo(const TypeKey& key, GenFn gen);
// The same for callers that hold the write lock (the makers of element and field types).
Status CachedTypeInfo1(const TypeKey& key, GenFn gen);
// How many times the entry of `key` was made and kept (0 or 1); for tests.
int TimesMade(const TypeKey& key);

Error NotSerializable(const std::string& type_name);
Error TailNotLast(const std::string& record, std::string_view field);
Error TailNotSlice(const std::string& record, std::string_view field);
Error UnknownTag(std::string_view word, const std::string& record, std::string_view field);

template <class T, unsigned tg>
Status GenTypeInfo();

template <class T, unsigned tg = 0>
Status Made1() {
  return CachedTypeInfo1(TypeKey{typeid(T), tg}, &GenTypeInfo<T, tg>);
}

template <class T>
Status StructFields() {
  constexpr size_t n = FieldCount<T>();
  Status st;
  [&]<size_t... I>(std::index_sequence<I...>) {
    [[maybe_unused]] auto one = [&]<size_t J>(std::integral_constant<size_t, J>) -> bool {
      constexpr auto f = FieldOf<T, J>();
      using F = FieldType<T, J>;
      ParsedOptions parsed = ParseOptions(f.options);
      // The words count in order: parsing stopped at the first unknown word, so a "tail"
      // among the tags stood before it, and its misplacement is the first error.
      if (parsed.tags & kTagTail) {
        if (J + 1 != n) {
          st = Fail(TailNotLast(TypeName<T>(), f.name));
          return false;
        }
        if (!VectorLike<F>) {
          st = Fail(TailNotSlice(TypeName<T>(), f.name));
          return false;
        }
      }
      if (parsed.bad) {
        st = Fail(UnknownTag(parsed.bad_word, TypeName<T>(), f.name));
        return false;
      }
      if (parsed.tags & kTagIgnored) return true;
      st = Made1<F, FieldTags<T, J>()>();
      return bool(st);
    };
    (void)(one(std::integral_constant<size_t, I>{}) && ...);
  }(std::make_index_sequence<n>{});
  return st;
}

// One half of a type's check: the decoder's (made first, as a type is usable only when
// both are) or the writer's. A type with its own hook for that half needs nothing more.
template <class T, unsigned tg, bool kWriter>
Status CheckHalf() {
  constexpr Cat c = CategoryOf<T>();
  constexpr bool own = kWriter ? HasEncodeRLP<T> : HasDecodeRLP<T>;
  if constexpr (c == Cat::kRaw || own) return {};
  else if constexpr (IsPtr<T>) {
    constexpr bool pointee_own =
        kWriter ? HasEncodeRLP<Pointee<T>> : HasDecodeRLP<Pointee<T>>;
    if constexpr (pointee_own || c == Cat::kBigPtr || c == Cat::kIface) return {};
    else return Made1<Pointee<T>>();
  } else if constexpr (c == Cat::kSlice) return Made1<VecElem<T>>();
  else if constexpr (c == Cat::kArray) return Made1<ArrElem<T>>();
  else if constexpr (c == Cat::kRecord) return StructFields<T>();
  else if constexpr (c == Cat::kInvalid) return Fail(NotSerializable(TypeName<T>()));
  else return {};
}

template <class T, unsigned tg>
Status GenTypeInfo() {
  if (auto st = CheckHalf<T, tg, false>(); !st) return st;
  return CheckHalf<T, tg, true>();
}

// Whether T under options tg can be encoded and decoded; its error otherwise.
template <class T, unsigned tg = 0>
Status Checked() {
  static std::atomic<bool> ok{false};
  if (ok.load(std::memory_order_acquire)) return {};
  Status st = CachedTypeInfo(TypeKey{typeid(T), tg}, &GenTypeInfo<T, tg>);
  if (st) ok.store(true, std::memory_order_release);
  return st;
}

// The fields of record T alone, for types that also have an own form (EncodeRecord).
inline constexpr unsigned kFieldsOnlyKey = 8;
template <class T>
Status FieldsChecked() {
  static std::atomic<bool> ok{false};
  if (ok.load(std::memory_order_acquire)) return {};
  Status st = CachedTypeInfo(TypeKey{typeid(T), kFieldsOnlyKey}, &StructFields<T>);
  if (st) ok.store(true, std::memory_order_release);
  return st;
}

}  // namespace corvex::rlp::detail
