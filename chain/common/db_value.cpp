/*
 * Names the type a DBValue holds, for error texts.
 */
#include "chain/common/db_value.h"

namespace corvex::common {

const char* DBValueTypeName(const DBValue& v) {
  // Must keep the order of DBValue's alternatives, since index() picks the entry.
  static constexpr const char* kNames[] = {"<nil>", "int64",   "float64",
                                           "bool",  "[]uint8", "string"};
  return kNames[v.index()];
}

}  // namespace corvex::common
