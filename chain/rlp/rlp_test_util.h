// Helpers shared by the codec's tests.
#pragma once

#include <string>
#include <vector>

#include "chain/rlp/rlp.h"
#include "platform/testkit/testkit.h"

namespace corvex::rlp::testutil {

inline std::vector<uint8_t> B(const std::string& hex) {
  std::string raw = corvex::testkit::FromHex(hex);
  return {raw.begin(), raw.end()};
}
inline std::string Hex(const std::vector<uint8_t>& b) {
  return corvex::testkit::ToHex(std::string(b.begin(), b.end()));
}
// The encoding as hex, or the error text.
template <class T>
std::string EncHex(const T& v) {
  auto r = EncodeToBytes(v);
  return r ? Hex(*r) : r.error().message();
}
// "" on success, else the error text.
inline std::string Text(const Status& st) { return st ? "" : st.error().message(); }
template <class T>
std::string Text(const Expected<T>& r) {
  return r ? "" : r.error().message();
}
inline std::string Rep(const std::string& hex, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += hex;
  return out;
}

}  // namespace corvex::rlp::testutil
