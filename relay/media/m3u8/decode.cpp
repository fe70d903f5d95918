// Reading a media playlist back from its text.
#include <charconv>
#include <cstdio>
#include <sstream>

#include "relay/media/m3u8/playlist.h"

namespace corvex::relay::media::m3u8 {

namespace {

// Text in double quotation marks with quotes, backslashes and control bytes escaped.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  // Bytes are taken as unsigned so that those from 0x80 up, as in UTF-8 text, are not negative: a
  // signed char would pass the `c < 0x20` test and be escaped.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

Expected<double> ParseFloat(std::string_view s) {
  double v = 0;
  // from_chars stops at the first character it can't use, so the end pointer is checked too:
  // "9.5s" yields 9.5 but stops at the "s" and is refused. A leading space or "+" is refused as
  // well, and so is a number out of range, with the same message.
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return Fail("strconv.ParseFloat: parsing " + Quoted(s) + ": invalid syntax");
  }
  return v;
}

Expected<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return Fail("strconv.ParseInt: parsing " + Quoted(s) + ": invalid syntax");
  }
  return v;
}

// NAME=VALUE,NAME="VALUE",... with commas inside quotes kept; quotes removed.
std::vector<std::pair<std::string, std::string>> Attributes(std::string_view line) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  // Each round takes one pair and leaves i just past its comma. METHOD=AES-128,URI="a,b" gives
  // METHOD with AES-128, then URI with a,b. A rest without "=" ends the loop, and the pairs found
  // so far are returned without an error.
  while (i < line.size()) {
    size_t eq = line.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string name(line.substr(i, eq - i));
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
    size_t j = eq + 1;
    std::string value;
    if (j < line.size() && line[j] == '"') {
      size_t close = line.find('"', j + 1);
      // Without a closing quote the value runs to the end of the line. j then lies one past the
      // end, where find returns npos, so j is set back to the line's size and the loop ends.
      if (close == std::string_view::npos) close = line.size();
      value = std::string(line.substr(j + 1, close - j - 1));
      j = close + 1;
      // Whatever stands between the closing quote and the next comma is dropped.
      size_t comma = line.find(',', j);
      j = comma == std::string_view::npos ? line.size() : comma + 1;
    } else {
      size_t comma = line.find(',', j);
      size_t end = comma == std::string_view::npos ? line.size() : comma;
      value = std::string(line.substr(j, end - j));
      j = comma == std::string_view::npos ? line.size() : comma + 1;
    }
    out.emplace_back(std::move(name), std::move(value));
    i = j;
  }
  return out;
}

// "l@o" or "l".
Status ByteRange(std::string_view v, int64_t* limit, int64_t* offset) {
  auto at = v.find('@');
  auto l = ParseInt(v.substr(0, at));
  if (!l) return Fail("Byterange sub-range length value parsing error: " + l.error().message());
  *limit = *l;
  // Without "@" the offset keeps the value the caller had in it: "1000@200" sets 1000 and 200,
  // "1000" sets the limit alone. The limit is already written when the offset turns out to be bad.
  if (at != std::string_view::npos) {
    auto o = ParseInt(v.substr(at + 1));
    if (!o) return Fail("Byterange sub-range offset value parsing error: " + o.error().message());
    *offset = *o;
  }
  return {};
}

// Reads exactly n decimal digits at pos and writes *out only on success. n must be at most 9, so
// that the value fits an int.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

// Parses a fixed layout such as 2024-03-01T12:30:05.25+02:00. The fraction is optional, the zone
// is required, and nothing may follow it.
Expected<DateTime> FullTimeParse(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] { return Fail("parsing time " + Quoted(s) + ": cannot parse"); };
  int y, mo, d, h, mi, sec;
  // The order matters: the size test comes before the first s[...] access, and || stops at the
  // first mismatch. Past this condition all six numbers have been set.
  if (!Digits(s, 0, 4, &y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, &mo) ||
      s[7] != '-' || !Digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, &h) || s[13] != ':' || !Digits(s, 14, 2, &mi) || s[16] != ':' ||
      !Digits(s, 17, 2, &sec)) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') pos++;
    size_t n = pos - start;
    // Nine digits are the limit: they reach down to single nanoseconds and still fit the int that
    // Digits fills.
    if (n == 0 || n > 9) return bad();
    int v;
    Digits(s, start, n, &v);
    nanos = v;
    // Scales the fraction to nanoseconds by its digit count: ".25" has n = 2, so 25 is multiplied
    // by ten seven times, giving 250000000.
    for (size_t i = n; i < 9; i++) nanos *= 10;
  }
  int offset = 0;
  std::string_view zone = s.substr(pos);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (!zone.empty() && (zone[0] == '+' || zone[0] == '-')) {
    int zh = 0, zm = 0;
    // The branches are empty because the conditions do the work, with Digits filling zh and zm.
    // The accepted forms are +02, +0200 and +02:00.
    if (zone.size() == 3 && Digits(zone, 1, 2, &zh)) {
    } else if (zone.size() == 5 && Digits(zone, 1, 2, &zh) && Digits(zone, 3, 2, &zm)) {
    } else if (zone.size() == 6 && zone[3] == ':' && Digits(zone, 1, 2, &zh) &&
               Digits(zone, 4, 2, &zm)) {
    } else {
      return bad();
    }
    // Seconds east of UTC: -05:30 gives -(5 * 3600 + 30 * 60) = -19800.
    offset = (zh * 3600 + zm * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Digits lets any two digits through, so ranges are checked here; ok() also refuses days a month
  // lacks, such as 30 February. A leap second written as 60 is refused.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  DateTime t;
  // Local time less its offset is UTC: 12:00 at +02:00 becomes 10:00. The offset is stored beside
  // it, since the UTC value alone no longer shows the zone.
  t.utc =
      sys_days{ymd} + hours(h) + minutes(mi) + seconds(sec) + nanoseconds(nanos) - seconds(offset);
  t.offset_seconds = offset;
  return t;
}

Status MediaPlaylist::DecodeFrom(std::istream& in, bool strict) {
  std::stringstream ss;
  // Inserting an empty buffer sets ss's fail bit, but str() still returns "", so an empty stream
  // is decoded as empty text.
  ss << in.rdbuf();
  return Decode(ss.str(), strict);
}

// Works line by line: tags fill `next` or the playlist's own fields, and a URI line after a valid
// #EXTINF appends `next` to the ring. Nothing is cleared at the start, so segments already held
// stay. Strict mode returns the first error, with the effects of earlier lines kept; otherwise a
// bad line is passed over and the result is success.
Status MediaPlaylist::Decode(std::string_view text, bool strict) {
  bool m3u = false, have_extinf = false, any_segment = false;
  auto next = std::make_shared<MediaSegment>();
  // The types are written with m3u8:: because inside this class plain Key and WV name its members.
  std::shared_ptr<m3u8::Key> pending_key;
  std::shared_ptr<m3u8::SCTE> pending_scte;
  auto wv = [&]() -> m3u8::WV& {
    if (!WV) WV = std::make_shared<m3u8::WV>();
    return *WV;
  };

  size_t pos = 0;
  // pos may equal the size: text ending in a line break yields one last empty line, which is
  // skipped. A last line without a break sets pos to size + 1, which ends the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? text.size() - pos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;

    Status err;
    auto after = [&](std::string_view tag) { return line.substr(tag.size()); };
    auto starts = [&](std::string_view tag) { return line.starts_with(tag); };
    auto unparsed = [&]() { return Status(Fail("could not parse: " + Quoted(line))); };

    if (line == "#EXTM3U") {
      if (m3u && strict) err = Fail("Start tag already seen");
      m3u = true;
    } else if (starts("#EXT-X-VERSION:")) {
      auto v = ParseInt(after("#EXT-X-VERSION:"));
      if (v) {
        ver_ = static_cast<uint8_t>(*v);
      } else {
        err = unparsed();
      }
    } else if (starts("#EXT-X-MEDIA-SEQUENCE:")) {
      auto v = ParseInt(after("#EXT-X-MEDIA-SEQUENCE:"));
      if (v) {
        SeqNo = static_cast<uint64_t>(*v);
      } else {
        err = unparsed();
      }
    } else if (starts("#EXT-X-DISCONTINUITY-SEQUENCE:")) {
      auto v = ParseInt(after("#EXT-X-DISCONTINUITY-SEQUENCE:"));
      if (v) {
        DiscontinuitySeq = static_cast<uint64_t>(*v);
      } else {
        err = unparsed();
      }
    } else if (starts("#EXT-X-TARGETDURATION:")) {
      auto v = ParseFloat(after("#EXT-X-TARGETDURATION:"));
      if (v) {
        TargetDuration = *v;
      } else {
        err = unparsed();
      }
    } else if (starts("#EXT-X-PLAYLIST-TYPE:")) {
      auto t = after("#EXT-X-PLAYLIST-TYPE:");
      // Another type leaves MediaType as it was and is no error, even in strict mode.
      if (t == "EVENT") {
        MediaType = EVENT;
      } else if (t == "VOD") {
        MediaType = VOD;
      }
    } else if (line == "#EXT-X-ENDLIST") {
      Live = false;
    } else if (line == "#EXT-X-I-FRAMES-ONLY") {
      Iframe = true;
    } else if (line == "#EXT-X-DISCONTINUITY") {
      next->Discontinuity = true;
    } else if (starts("#EXT-X-KEY:")) {
      auto k = std::make_shared<m3u8::Key>();
      for (auto& [n, v] : Attributes(after("#EXT-X-KEY:"))) {
        if (n == "METHOD") k->Method = v;
        if (n == "URI") k->URI = v;
        if (n == "IV") k->IV = v;
        if (n == "KEYFORMAT") k->Keyformat = v;
        if (n == "KEYFORMATVERSIONS") k->Keyformatversions = v;
      }
      // Only the first key ahead of the segments becomes the playlist's. Each key also becomes
      // pending_key, which stays in force for all later segments until another key line replaces
      // it.
      if (!any_segment && !Key) Key = k;
      pending_key = k;
    } else if (starts("#EXT-X-MAP:")) {
      auto m = std::make_shared<m3u8::Map>();
      for (auto& [n, v] : Attributes(after("#EXT-X-MAP:"))) {
        if (n == "URI") m->URI = v;
        if (n == "BYTERANGE") err = ByteRange(v, &m->Limit, &m->Offset);
      }
      // A map ahead of the first segment belongs to the playlist; a later one is set on the coming
      // segment alone.
      if (!any_segment) {
        Map = m;
      } else {
        next->Map = m;
      }
    } else if (starts("#EXT-X-PROGRAM-DATE-TIME:")) {
      auto t = FullTimeParse(after("#EXT-X-PROGRAM-DATE-TIME:"));
      if (t) {
        next->ProgramDateTime = *t;
      } else {
        err = Fail(t.error());
      }
    } else if (starts("#EXT-X-BYTERANGE:")) {
      err = ByteRange(after("#EXT-X-BYTERANGE:"), &next->Limit, &next->Offset);
    } else if (starts("#EXTINF:")) {
      auto body = after("#EXTINF:");
      auto comma = body.find(',');
      // Splits at the first comma only, so "9.5,News, part 2" keeps "News, part 2" as its title.
      // Without a comma the whole body is the duration.
      auto d = ParseFloat(body.substr(0, comma));
      if (!d) {
        err = Fail("Duration parsing error: " + d.error().message());
      } else {
        next->Duration = *d;
        if (comma != std::string_view::npos) next->Title = std::string(body.substr(comma + 1));
        // Set only once the duration has parsed: outside strict mode, a bad #EXTINF leaves the
        // flag as it was, and without an earlier valid one the URI line after it adds no segment.
        have_extinf = true;
      }
    } else if (starts("#EXT-SCTE35:")) {
      auto c = std::make_shared<m3u8::SCTE>();
      c->Syntax = SCTE35_67_2014;
      for (auto& [n, v] : Attributes(after("#EXT-SCTE35:"))) {
        if (n == "CUE") c->Cue = v;
        if (n == "ID") c->ID = v;
        if (n == "TIME") {
          auto t = ParseFloat(v);
          if (t) c->Time = *t;
        }
      }
      pending_scte = c;
    } else if (starts("#EXT-OATCLS-SCTE35:")) {
      pending_scte = std::make_shared<m3u8::SCTE>();
      pending_scte->Syntax = SCTE35_OATCLS;
      pending_scte->CueType = SCTE35Cue_Start;
      pending_scte->Cue = std::string(after("#EXT-OATCLS-SCTE35:"));
    } else if (starts("#EXT-X-CUE-OUT:")) {
      // Supplies the duration for a cue begun by an earlier line; with no cue pending it has no
      // effect. The colon in the tag keeps #EXT-X-CUE-OUT-CONT out of this branch.
      if (pending_scte) {
        auto t = ParseFloat(after("#EXT-X-CUE-OUT:"));
        if (t) pending_scte->Time = *t;
      }
    } else if (starts("#EXT-X-CUE-OUT-CONT:")) {
      auto c = std::make_shared<m3u8::SCTE>();
      c->Syntax = SCTE35_OATCLS;
      c->CueType = SCTE35Cue_Mid;
      for (auto& [n, v] : Attributes(after("#EXT-X-CUE-OUT-CONT:"))) {
        if (n == "SCTE35") c->Cue = v;
        auto t = ParseFloat(v);
        if (n == "ElapsedTime" && t) c->Elapsed = *t;
        if (n == "Duration" && t) c->Time = *t;
      }
      pending_scte = c;
    } else if (line == "#EXT-X-CUE-IN") {
      pending_scte = std::make_shared<m3u8::SCTE>();
      pending_scte->Syntax = SCTE35_OATCLS;
      pending_scte->CueType = SCTE35Cue_End;
    } else if (starts("#WV-")) {
      // Tag and value part at the first space. Without one, find returns npos, the whole line is
      // the tag and the value is empty, which num() turns into 0.
      auto sp = line.find(' ');
      std::string_view tag = line.substr(0, sp),
                       v = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      auto num = [&] {
        auto n = ParseInt(v);
        return n ? static_cast<unsigned>(*n) : 0u;
      };
      // wv() creates the WV object on first use, so an unknown #WV- tag doesn't bring one into
      // being.
      if (tag == "#WV-AUDIO-CHANNELS") wv().AudioChannels = num();
      if (tag == "#WV-AUDIO-FORMAT") wv().AudioFormat = num();
      if (tag == "#WV-AUDIO-PROFILE-IDC") wv().AudioProfileIDC = num();
      if (tag == "#WV-AUDIO-SAMPLE-SIZE") wv().AudioSampleSize = num();
      if (tag == "#WV-AUDIO-SAMPLING-FREQUENCY") wv().AudioSamplingFrequency = num();
      if (tag == "#WV-CYPHER-VERSION") wv().CypherVersion = std::string(v);
      if (tag == "#WV-ECM") wv().ECM = std::string(v);
      if (tag == "#WV-VIDEO-FORMAT") wv().VideoFormat = num();
      if (tag == "#WV-VIDEO-FRAME-RATE") wv().VideoFrameRate = num();
      if (tag == "#WV-VIDEO-LEVEL-IDC") wv().VideoLevelIDC = num();
      if (tag == "#WV-VIDEO-PROFILE-IDC") wv().VideoProfileIDC = num();
      if (tag == "#WV-VIDEO-RESOLUTION") wv().VideoResolution = std::string(v);
      if (tag == "#WV-VIDEO-SAR") wv().VideoSAR = std::string(v);
    } else if (line[0] != '#') {
      // A URI without an #EXTINF before it is skipped, in strict mode too.
      if (have_extinf) {
        next->URI = std::string(line);
        // This compares pointers, not contents: a segment carries a key only when the one in force
        // isn't the playlist's own object. With K1 before the first segment and K2 after the
        // second, the first two carry none and the third onwards carry K2.
        if (pending_key && pending_key != Key) next->Key = pending_key;
        // The move leaves pending_scte null, so a cue marks one segment only.
        next->SCTE = std::move(pending_scte);
        std::lock_guard lock(mu_);
        if (count_ == capacity_) {
          // A full ring grows by its count, oldest first from slot 0.
          std::vector<std::shared_ptr<MediaSegment>> grown(std::max(1u, capacity_ * 2));
          // Unrolls the ring: with capacity 3 and head 2, slots 2, 0, 1 move to 0, 1, 2. The new
          // capacity is 6 and the tail 3. A capacity of 0 grows to 1 without entering this loop,
          // so there is no division by zero.
          for (unsigned i = 0; i < count_; i++) grown[i] = Segments[(head_ + i) % capacity_];
          capacity_ = static_cast<unsigned>(grown.size());
          Segments = std::move(grown);
          head_ = 0;
          tail_ = count_ % capacity_;
        }
        (void)AppendLocked(next);
        any_segment = true;
        have_extinf = false;
        // The ring shares ownership of the appended object, so the next segment needs a fresh one;
        // reusing it would alter the one just added.
        next = std::make_shared<MediaSegment>();
      }
    }
    // A Status tests false when it holds an error.
    if (!err && strict) return err;
  }
  // Checked only after all lines, so the start tag may stand anywhere, and the playlist has
  // already been filled when this fails.
  if (!m3u && strict) return Fail("#EXTM3U absent");
  return {};
}

}  // namespace corvex::relay::media::m3u8
