/*
 * Turns the publisher's and a viewer's log text into timed segment records, then matches the two
 * by name and number to measure what the viewer took and how late. The parsers go line by line and
 * drop a line whose stamp, name or number does not parse, so a cut-off line costs one record and
 * not the whole log. The helpers return views into the caller's text; the records hold copies of
 * the names.
 */
#include "tests/soak/media_log.h"

#include <cstdlib>
#include <ctime>
#include <map>

namespace corvex::soak {

namespace {

// The digits of text[at, at + n) as a number, or -1.
int Digits(std::string_view text, size_t at, size_t n) {
  // Short lines end here: a field that runs past the end gives -1 instead of a read out of range.
  if (at + n > text.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; i++) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// Calls fn(line) for each line of text.
template <class F>
void EachLine(std::string_view text, F&& fn) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without a newline still reaches fn, and a newline that ends the text adds no
    // empty line after it.
    if (end == std::string_view::npos) end = text.size();
    fn(text.substr(at, end - at));
    at = end + 1;
  }
}

// The text after `key` in line up to the first of `stops`, or nullopt when key is absent.
std::optional<std::string_view> After(std::string_view line, std::string_view key,
                                      std::string_view stops) {
  size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  at += key.size();
  size_t end = line.find_first_of(stops, at);
  return line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
}

std::optional<uint64_t> Number(std::string_view text) {
  // Nineteen digits always fit, as 9999999999999999999 is below 2^64; a twentieth could overflow,
  // so longer text is refused.
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

std::optional<int64_t> LineTimeMs(std::string_view line) {
  // 2024-05-01T12:00:00.123+0200, or Z for UTC.
  const int year = Digits(line, 0, 4), month = Digits(line, 5, 2), day = Digits(line, 8, 2);
  const int hour = Digits(line, 11, 2), minute = Digits(line, 14, 2), second = Digits(line, 17, 2);
  const int millis = Digits(line, 20, 3);
  // The size test must come before the single characters are read, here and at line[23] below.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || millis < 0 ||
      line.size() < 24 || line[4] != '-' || line[10] != 'T' || line[19] != '.')
    return std::nullopt;
  int offset = 0;  // seconds east of UTC
  if (line[23] != 'Z') {
    const int oh = Digits(line, 24, 2), om = Digits(line, 26, 2);
    if ((line[23] != '+' && line[23] != '-') || oh < 0 || om < 0) return std::nullopt;
    // Local time east of UTC is ahead, so the offset is subtracted below: 12:00:00.123+0200 gives
    // 7200 s and 10:00:00.123 UTC.
    offset = (oh * 3600 + om * 60) * (line[23] == '-' ? -1 : 1);
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC; mktime would apply the machine's own time zone.
  const int64_t utc = static_cast<int64_t>(::timegm(&tm)) - offset;
  return utc * 1000 + millis;
}

std::vector<SegmentLine> ParseCuts(std::string_view text) {
  std::vector<SegmentLine> out;
  EachLine(text, [&](std::string_view line) {
    if (line.find("Received RTMP segment: ") == std::string_view::npos) return;
    auto ms = LineTimeMs(line);
    auto name = After(line, "Received RTMP segment: name: ", ",");
    auto seq = After(line, ", seq: ", " \r\n");
    if (!ms || !name || !seq || !Number(*seq)) return;
    out.push_back({*ms, std::string(*name), *Number(*seq)});
  });
  return out;
}

std::vector<SegmentLine> ParseReceived(std::string_view text) {
  std::vector<SegmentLine> out;
  EachLine(text, [&](std::string_view line) {
    auto body = After(line, " === Received segment: ", "\r\n");
    if (!body) return;
    auto ms = LineTimeMs(line);
    // The last dash splits name from number, so a name may itself hold one: "a - b - 7, 10 bytes"
    // gives "a - b" and 7.
    size_t dash = body->rfind(" - ");
    if (!ms || dash == std::string_view::npos) return;
    auto seq = After(body->substr(dash), " - ", ",");
    if (!seq || !Number(*seq)) return;
    out.push_back({*ms, std::string(body->substr(0, dash)), *Number(*seq)});
  });
  return out;
}

Coverage CoverageOf(const std::vector<SegmentLine>& cuts, const std::vector<SegmentLine>& received,
                    Span during, const std::vector<Span>& excused) {
  // A viewer takes each segment once, and the same name and number again only from a new
  // broadcast's cut; the first it took counts.
  std::map<std::pair<std::string, uint64_t>, int64_t> took;
  // emplace leaves an existing entry alone, which keeps the earliest time as long as received is
  // in time order.
  for (const auto& r : received) took.emplace(std::make_pair(r.name, r.seq), r.ms);
  Coverage c;
  for (const auto& cut : cuts) {
    // The cut's time alone decides what is due; a segment taken after the span has ended still
    // counts as got.
    if (!during.Holds(cut.ms)) continue;
    bool skip = false;
    for (const auto& e : excused) skip = skip || e.Holds(cut.ms);
    if (skip) continue;
    c.due++;
    auto it = took.find({cut.name, cut.seq});
    if (it == took.end()) {
      c.missing.push_back(cut);
      continue;
    }
    c.got++;
    c.worst_late_ms = std::max(c.worst_late_ms, it->second - cut.ms);
  }
  return c;
}

}  // namespace corvex::soak
