// How a type that is not a record gives itself its name in RLP error texts:
//
//   CORVEX_RLP_NAME(Hash, "common.Hash");
//
// The macro stands at namespace scope right after the type, in the type's namespace, and
// defines a constexpr function that the codec finds by argument-dependent lookup. This
// header is apart from record.h so that value types (Hash, Address, Bytes) can name
// themselves without taking in the record machinery; the codec reads the name through
// rlp::TypeName (types.h).
//
// Thread safety: compile-time declarations only.
#pragma once

#include <string_view>

namespace corvex::rlp {

// The error-text name of a type that is not a record ("common.Hash").
template <class T>
struct NameDesc {
  using type = T;
  std::string_view name;
};

}  // namespace corvex::rlp

// Gives type T (not a record) its name for error texts.
#define CORVEX_RLP_NAME(T, go_name)                                               \
  [[maybe_unused]] constexpr ::corvex::rlp::NameDesc<T> RlpTypeNameOf(const T*) { \
    return {go_name};                                                             \
  }
