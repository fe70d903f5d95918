// The text forms of multiaddr component values: IPv4 and IPv6 addresses, ports, names and
// percent-encoded paths. Strict readers: one text per value where the other peers print one.
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/text/utf8.h"

namespace corvex::libp2p::maddr {

// Dotted quad: four decimal parts 0..255, no signs, no leading zeros, nothing else.
std::optional<std::array<uint8_t, 4>> ParseIp4(std::string_view s);
std::string FormatIp4(std::span<const uint8_t> a);

// RFC 4291 text: eight groups of 1..4 hex digits, one "::" for a run of zero groups, an
// optional dotted quad in place of the last two groups. No zone ("%eth0").
std::optional<std::array<uint8_t, 16>> ParseIp6(std::string_view s);
// RFC 5952: lower case, no leading zeros, the longest run of two or more zero groups (the first
// of equal runs) as "::"; dotted quads never, so ::ffff:1.2.3.4 prints as ::ffff:102:304.
std::string FormatIp6(std::span<const uint8_t> a);

// Decimal 0..65535 without sign or leading zeros.
std::optional<uint16_t> ParsePort(std::string_view s);

// A name value (dns, ip6zone): non-empty UTF-8 without "/".
Status CheckName(std::span<const uint8_t> v);
// Whether the bytes are UTF-8 (text::IsUtf8).
inline bool IsUtf8(std::span<const uint8_t> v) {
  return text::IsUtf8(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
}

// A path segment as URI components escape it: bytes other than A-Z a-z 0-9 - _ . ! ~ * ' ( )
// as %XX. Decoding refuses bad escapes and text that does not decode to UTF-8.
std::string PercentEncode(std::span<const uint8_t> v);
Expected<std::vector<uint8_t>> PercentDecode(std::string_view s);

}  // namespace corvex::libp2p::maddr
