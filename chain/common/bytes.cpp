/*
 * Gives byte strings their hex text and their Base64 JSON form, with a Base64 coder of its own.
 * Writing encodes the bytes directly. Reading parses the JSON text, checks its type, decodes the
 * string and only then replaces the content, so a failure leaves the old bytes in place.
 */
#include "chain/common/bytes.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "chain/common/hex.h"
#include "chain/common/hexutil.h"
#include "platform/text/hex.h"

namespace corvex::common {

const Error ErrBytesJSON("json: cannot unmarshal value into common.Bytes");
const Error ErrBase64("illegal base64 data");

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for a character outside the alphabet. The decoder deals with '=' and line breaks
// before calling this.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string Base64Encode(std::span<const uint8_t> b) {
  std::string out;
  // Rounds up to whole quads, which is the exact output length: 4 bytes give 6 / 3 * 4 = 8
  // characters.
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = uint32_t{b[i]} << 16 | uint32_t{b[i + 1]} << 8 | b[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = b.size() - i; rest > 0) {
    // One or two bytes are left. The missing low bits are zero and '=' fills the quad: 4D becomes
    // "TQ==", and 4D 61 becomes "TWE=".
    uint32_t v = uint32_t{b[i]} << 16 | (rest == 2 ? uint32_t{b[i + 1]} << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Strict standard Base64 with padding; line breaks are skipped, as RFC 2045-style
// encoders put them in. The error names the offset of the first bad input byte.
Expected<std::vector<uint8_t>> Base64Decode(std::string_view s) {
  std::vector<uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;     // sextets in acc
  int padding = 0;  // '=' seen
  size_t last_quad_start = 0;
  auto bad = [](size_t at) {
    return Fail(Error::OfKind(ErrBase64, fmt::format("illegal base64 data at input byte {}", at)));
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r' || c == '\n') continue;
    // Remembered for the error offset, should the input end one character into this quad.
    if (have == 0) last_quad_start = i;
    if (c == '=') {
      // Padding only in the last two places of a quad, and only after two data sextets.
      if (have < 2) return bad(i);
      // Padding counts towards the four places of the quad but adds no bits to acc, so the shifts
      // below depend on how many '=' were seen.
      ++padding;
      ++have;
      if (have == 4) {
        if (padding == 1) {  // three data sextets: two bytes
          // Three sextets hold 18 bits: two bytes and two spare low bits, which are dropped.
          // "TWE=" gives 4D 61.
          out.push_back(static_cast<uint8_t>(acc >> 10));
          out.push_back(static_cast<uint8_t>(acc >> 2));
        } else {  // two data sextets: one byte
          // Two sextets hold 12 bits, of which the low four are dropped: "TQ==" gives 4D.
          out.push_back(static_cast<uint8_t>(acc >> 4));
        }
        // Nothing but line breaks may follow.
        for (size_t k = i + 1; k < s.size(); ++k) {
          if (s[k] != '\r' && s[k] != '\n') return bad(k);
        }
        return out;
      }
      continue;
    }
    int v = Base64Value(c);
    // Once a '=' has been seen, the quad can only be finished by another: "TQ=A" fails at offset
    // 3.
    if (v < 0 || padding > 0) return bad(i);
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<uint8_t>(acc >> 16));
      out.push_back(static_cast<uint8_t>(acc >> 8));
      out.push_back(static_cast<uint8_t>(acc));
      // Both must be cleared here: have marks the quad boundary, and old bits in acc would run
      // into the next quad.
      acc = 0;
      have = 0;
    }
  }
  // The input ended inside a quad. A lone sextet is reported at its own offset, otherwise the end
  // of input is: "TWFuT" gives 4, "TWFuTQ" gives 6.
  if (have != 0) return bad(have == 1 ? last_quad_start : s.size());
  return out;
}

}  // namespace

std::string Bytes::String() const {
  std::string out;
  text::AppendHex(out, *this, /*upper=*/true);
  return out;
}

// No character of the Base64 alphabet needs escaping in JSON, so plain quotes are enough.
std::string Bytes::MarshalJSON() const { return "\"" + Base64Encode(*this) + "\""; }

Status Bytes::UnmarshalJSON(std::string_view json) {
  nlohmann::json j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error comes back as a discarded value, so this test has to
  // precede the type checks.
  if (j.is_discarded()) return Fail(Error::OfKind(ErrBytesJSON, "invalid JSON text"));
  if (j.is_null()) {
    clear();
    return {};
  }
  if (!j.is_string()) {
    return Fail(Error::OfKind(
        ErrBytesJSON,
        fmt::format("json: cannot unmarshal {} into value of type common.Bytes", j.type_name())));
  }
  auto dec = Base64Decode(j.get_ref<const std::string&>());
  if (!dec) return Fail(dec.error());
  static_cast<std::vector<uint8_t>&>(*this) = std::move(*dec);
  return {};
}

void to_json(nlohmann::json& j, const Bytes& b) { j = Base64Encode(b); }
void from_json(const nlohmann::json& j, Bytes& b) {
  json_internal::ThrowIfFailed(b.UnmarshalJSON(json_internal::RawText(j)), j);
}

}  // namespace corvex::common
