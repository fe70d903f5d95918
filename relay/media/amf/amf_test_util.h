// Helpers shared by the AMF tests.
#pragma once

#include <string>
#include <vector>

#include "platform/testkit/testkit.h"
#include "relay/media/amf/decoder.h"
#include "relay/media/amf/encoder.h"

namespace corvex::relay::media::amf {

// Drops spaces so that tables can group bytes by field. Other separators are not removed and reach
// FromHex as they are.
inline std::vector<uint8_t> Hex(const std::string& h) {
  std::string clean;
  for (char c : h) {
    if (c != ' ') clean += c;
  }
  std::string b = corvex::testkit::FromHex(clean);
  return std::vector<uint8_t>(b.begin(), b.end());
}

// Takes the characters as raw bytes, with no hex parsing.
inline std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Takes the first part by value, so appending leaves the caller's vector unchanged.
inline std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::string ToHexBytes(const std::vector<uint8_t>& b) {
  return corvex::testkit::ToHex(std::string(b.begin(), b.end()));
}

// Decodes one value of `version` with a fresh decoder.
inline Expected<Value> DecodeOne(const std::vector<uint8_t>& in, uint8_t version) {
  // Bytes left after the value go unreported, as the reader is local.
  Decoder d;
  Reader r(in);
  return d.Decode(r, version);
}

inline std::string EncodeHex(const Value& v, uint8_t version) {
  std::vector<uint8_t> w;
  auto n = Encoder().Encode(w, v, version);
  // The prefix keeps a failure from equalling any expected hex, so a comparison fails and shows
  // the message.
  if (!n) return "error: " + n.error().message();
  return ToHexBytes(w);
}

}  // namespace corvex::relay::media::amf
