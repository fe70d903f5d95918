/*
 * Reads and writes the values that stand between the slashes of a multiaddr. The address and port
 * readers walk the text once and give nullopt at the first departure from the expected form, while
 * the name and path functions return an error that says what was wrong. ParseIp6 hands a trailing
 * dotted quad to ParseIp4, and HexDigit serves both IPv6 groups and percent escapes. The two
 * address formatters index their input without a size check, so callers must pass 4 or 16 bytes.
 */
#include "platform/libp2p/multiaddr_values.h"

#include <fmt/format.h>

namespace corvex::libp2p::maddr {

namespace {

// Gives -1 for anything but a hex digit, so callers must test the result before shifting it into a
// value.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::array<uint8_t, 4>> ParseIp4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t pos = 0;
  for (int part = 0; part < 4; part++) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      pos++;
    }
    size_t start = pos;
    unsigned v = 0;
    // Stopping at three digits keeps v at 999 or less. A fourth digit stays unread and fails the
    // next check: in "1234.1.1.1" the second part expects a dot and finds "4".
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 3) {
      v = v * 10 + static_cast<unsigned>(s[pos] - '0');
      pos++;
    }
    size_t n = pos - start;
    // A lone "0" passes, but "01" does not.
    if (n == 0 || v > 255 || (n > 1 && s[start] == '0')) return std::nullopt;
    out[part] = static_cast<uint8_t>(v);
  }
  if (pos != s.size()) return std::nullopt;
  return out;
}

std::string FormatIp4(std::span<const uint8_t> a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

std::optional<std::array<uint8_t, 16>> ParseIp6(std::string_view s) {
  // Groups before and after the "::", if any.
  std::vector<uint16_t> head, tail;
  bool have_gap = false;
  size_t gap = s.find("::");
  if (gap != std::string_view::npos) {
    // Searching from gap + 1 and not gap + 2 also catches ":::", where the second "::" overlaps
    // the first.
    if (s.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    have_gap = true;
  }
  // Appends the groups of one side of the "::" to the given vector. An empty side is fine, since
  // "::" may open or close the text; `last` allows a dotted quad only where the text ends.
  auto parse_groups = [](std::string_view part, std::vector<uint16_t>* groups, bool last) {
    if (part.empty()) return true;
    size_t pos = 0;
    while (true) {
      size_t end = part.find(':', pos);
      std::string_view g = part.substr(pos, end == std::string_view::npos ? part.npos : end - pos);
      if (end == std::string_view::npos && last && g.find('.') != std::string_view::npos) {
        auto v4 = ParseIp4(g);
        if (!v4) return false;
        groups->push_back(static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]));
        groups->push_back(static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]));
        return true;
      }
      // An empty group means a stray colon, as in "1:". Four hex digits at most keep v within 16
      // bits.
      if (g.empty() || g.size() > 4) return false;
      unsigned v = 0;
      for (char c : g) {
        int d = HexDigit(c);
        if (d < 0) return false;
        v = v * 16 + static_cast<unsigned>(d);
      }
      groups->push_back(static_cast<uint16_t>(v));
      if (end == std::string_view::npos) return true;
      pos = end + 1;
      if (groups->size() > 8) return false;
    }
  };
  if (have_gap) {
    if (!parse_groups(s.substr(0, gap), &head, false) ||
        !parse_groups(s.substr(gap + 2), &tail, true)) {
      return std::nullopt;
    }
    // Seven groups at most, so that "::" stands for at least one zero group.
    if (head.size() + tail.size() > 7) return std::nullopt;
  } else {
    if (!parse_groups(s, &head, true) || head.size() != 8) return std::nullopt;
  }
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < head.size(); i++) {
    out[2 * i] = static_cast<uint8_t>(head[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(head[i]);
  }
  // The tail is aligned to the end and the gap keeps the zeros of `out`. For "fe80::1" the head
  // fills group 0 and off is 7, so the 1 lands in the last group. Without a gap the tail is empty
  // and nothing is written here.
  size_t off = 8 - tail.size();
  for (size_t i = 0; i < tail.size(); i++) {
    out[2 * (off + i)] = static_cast<uint8_t>(tail[i] >> 8);
    out[2 * (off + i) + 1] = static_cast<uint8_t>(tail[i]);
  }
  return out;
}

std::string FormatIp6(std::span<const uint8_t> a) {
  uint16_t g[8];
  for (int i = 0; i < 8; i++) g[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) j++;
    // The strict comparison keeps the first of equally long runs.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is printed as "0"; -1 matches no index in the loop below.
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out += "::";
      // Together with the loop's own increment this moves to the first group after the run.
      i += best_len - 1;
      continue;
    }
    // After "::" the colon is already there, and a further one would break the text.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::optional<uint16_t> ParsePort(std::string_view s) {
  // Five digits at most keep v at 99999 or less, so it cannot overflow before the range check.
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

Status CheckName(std::span<const uint8_t> v) {
  if (v.empty()) return Fail("empty name");
  for (uint8_t c : v) {
    if (c == '/') return Fail("name holds a /");
  }
  if (!IsUtf8(v)) return Fail("name is not UTF-8");
  return {};
}

std::string PercentEncode(std::span<const uint8_t> v) {
  std::string out;
  for (uint8_t c : v) {
    // "%" is not kept, so it becomes %25 and decoding gives back the original bytes.
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Expected<std::vector<uint8_t>> PercentDecode(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out.push_back(static_cast<uint8_t>(s[i]));
      continue;
    }
    // An escape cut off by the end of the text yields -1 and fails like one with a bad digit, as
    // in "%2".
    int hi = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? HexDigit(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Fail("malformed percent escape");
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    i += 2;
  }
  // The check waits for the whole output because one character may be spread over several escapes,
  // such as %C3%A9.
  if (!IsUtf8(out)) return Fail("path is not UTF-8");
  return out;
}

}  // namespace corvex::libp2p::maddr
