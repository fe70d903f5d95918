/*
 * Keeps the segments of an HLS playlist in a ring and turns them into text on request. Appends
 * write at tail_, removals advance head_, and both mark the cached text stale, so that the next
 * Encode runs Build instead of handing back buf_. The setters change what Build reads without
 * marking the cache, so they belong before the first Encode or need a ResetCache after them.
 * Setters for a segment act on the last one in the ring and therefore follow its append. Methods
 * ending in Locked expect mu_ to be held.
 */
#include "relay/media/m3u8/playlist.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

namespace corvex::relay::media::m3u8 {

const Error ErrPlaylistFull("playlist is full");
const Error ErrSegmentAlreadyExists("segment already exists");
const Error ErrInvalidDuration("segment duration is not a finite number of seconds from 0");

namespace {

// A duration's whole seconds rounded up, as a target duration or an integer duration is
// written: never below 0, and a value past the 64-bit range (one decoded from a text)
// saturates rather than overflows the conversion.
int64_t CeilSeconds(double d) {
  if (!(d > 0)) return 0;  // NaN too
  const double c = std::ceil(d);
  // 2^63 is about 9.223e18, so the cutoff lies just below it and the cast that follows stays in
  // range.
  if (c >= 9.2e18) return INT64_MAX;
  return static_cast<int64_t>(c);
}

Error Empty() { return Error("playlist is empty"); }

// Shortest fixed-point text that reads back to the same double.
std::string Shortest(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// METHOD and URI are written even when empty, while the other attributes are left out. IV goes out
// bare, without quotes.
void WriteKey(std::string* out, const Key& k) {
  *out += "#EXT-X-KEY:METHOD=" + k.Method + ",URI=\"" + k.URI + "\"";
  if (!k.IV.empty()) *out += ",IV=" + k.IV;
  if (!k.Keyformat.empty()) *out += ",KEYFORMAT=\"" + k.Keyformat + "\"";
  if (!k.Keyformatversions.empty()) *out += ",KEYFORMATVERSIONS=\"" + k.Keyformatversions + "\"";
  *out += "\n";
}

std::string Rfc3339(const DateTime& t) {
  using namespace std::chrono;
  // Shifting by the offset first makes both date and clock come out in local terms: 09:00 UTC with
  // an offset of 3600 prints as 10:00 and ends in +01:00.
  auto local = t.utc + seconds(t.offset_seconds);
  // floor, unlike a truncating cast, keeps the time of day from going negative for times before
  // 1970.
  auto day = floor<days>(local);
  year_month_day ymd(day);
  hh_mm_ss<nanoseconds> tod(local - day);
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                              tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (auto ns = tod.subseconds().count(); ns != 0) {
    // Padding to nine digits keeps the place value: 5 ms is 005000000 and shrinks to .005. Since
    // ns is not 0, the loop finds a digit to stop at.
    std::string frac = fmt::format("{:09}", ns);
    while (frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  if (t.offset_seconds == 0) return s + "Z";
  // An offset of -18000 gives 300 minutes, printed as -05:00 with the sign taken from the offset
  // itself.
  int off = std::abs(t.offset_seconds) / 60;
  return s + fmt::format("{}{:02}:{:02}", t.offset_seconds < 0 ? '-' : '+', off / 60, off % 60);
}

}  // namespace

// The ring starts as null pointers, which is why Build and InsertSegment test a slot before
// reading it.
MediaPlaylist::MediaPlaylist(unsigned capacity) : Segments(capacity), capacity_(capacity) {}

// A capacity of 0 with a winsize of 0 is accepted, but AppendLocked refuses segments as long as
// the capacity is 0.
Expected<std::unique_ptr<MediaPlaylist>> MediaPlaylist::NewMediaPlaylist(unsigned winsize,
                                                                         unsigned capacity) {
  std::unique_ptr<MediaPlaylist> p(new MediaPlaylist(capacity));
  if (auto st = p->SetWinSize(winsize); !st) return Fail(st.error());
  return p;
}

// Leaves the cached text alone: a playlist already encoded keeps its old window until ResetCache
// or the next append or removal.
Status MediaPlaylist::SetWinSize(unsigned winsize) {
  if (winsize > capacity_) return Fail("capacity must be greater than winsize or equal");
  winsize_ = winsize;
  return {};
}

// The checks come before the first write, so a refused segment leaves ring, target duration and
// cache as they were. seg must not be null, as its duration is read here.
Status MediaPlaylist::AppendLocked(std::shared_ptr<MediaSegment> seg) {
  unsigned n = count_.load();
  // Equal indexes mean either an empty or a full ring, and the count decides which. Testing for
  // capacity 0 also keeps the modulo below from dividing by zero.
  if (capacity_ == 0 || (head_ == tail_ && n > 0)) return Fail(ErrPlaylistFull);
  double d = seg->Duration;
  if (!std::isfinite(d) || d < 0) return Fail(ErrInvalidDuration);
  Segments[tail_] = std::move(seg);
  tail_ = (tail_ + 1) % capacity_;
  count_ = n + 1;
  // After 2.5 the target is 3; a following 3.2 exceeds that and makes it 4, and a later 2.1
  // changes nothing.
  if (TargetDuration < d) TargetDuration = std::ceil(d);
  dirty_ = true;
  return {};
}

Status MediaPlaylist::AppendSegment(std::shared_ptr<MediaSegment> seg) {
  std::lock_guard lock(mu_);
  return AppendLocked(std::move(seg));
}

// Only the head index moves. The slot keeps its pointer, so the removed segment stays alive at
// least until an append reuses the slot. Without Live, neither sequence number advances.
Status MediaPlaylist::RemoveLocked() {
  unsigned n = count_.load();
  if (n == 0) return Fail(Empty());
  const auto& gone = Segments[head_];
  if (Live && gone && gone->Discontinuity) DiscontinuitySeq++;
  head_ = (head_ + 1) % capacity_;
  count_ = n - 1;
  if (Live) SeqNo++;
  dirty_ = true;
  return {};
}

Status MediaPlaylist::Remove() {
  std::lock_guard lock(mu_);
  return RemoveLocked();
}

Status MediaPlaylist::Append(const std::string& uri, double duration, const std::string& title) {
  auto seg = std::make_shared<MediaSegment>();
  seg->URI = uri;
  seg->Duration = duration;
  seg->Title = title;
  return AppendSegment(std::move(seg));
}

void MediaPlaylist::Slide(const std::string& uri, double duration, const std::string& title) {
  // Returning this early keeps a refused segment from pushing out an old one or advancing SeqNo.
  if (!std::isfinite(duration) || duration < 0) return;  // Append would refuse it
  {
    // std::mutex is not recursive, so this scope has to end before Append locks mu_ again through
    // AppendSegment.
    std::lock_guard lock(mu_);
    if (Live && count_ >= winsize_) {
      (void)RemoveLocked();
    } else if (Live) {
      SeqNo++;
    }
  }
  (void)Append(uri, duration, title);
}

// Appends at the tail, then swaps the newcomer back into place: 1, 3 plus 2 is first 1, 3, 2 and
// after one swap 1, 2, 3. The held segments must already ascend by SeqId, because the sort stops
// at the first neighbour that is not greater.
Status MediaPlaylist::InsertSegment(uint64_t seqNo, std::shared_ptr<MediaSegment> seg) {
  std::lock_guard lock(mu_);
  seg->SeqId = seqNo;
  unsigned n = count_;
  // Counting from the head leaves out removed segments still sitting in their slots, so their
  // numbers can be used again.
  for (unsigned i = 0; i < n; i++) {
    const auto& s = Segments[(head_ + i) % capacity_];
    if (s && s->SeqId == seqNo) return Fail(ErrSegmentAlreadyExists);
  }
  if (auto st = AppendLocked(seg); !st) return st;
  n = count_;
  auto at = [&](unsigned i) -> std::shared_ptr<MediaSegment>& {
    return Segments[(head_ + i) % capacity_];
  };
  if (n > 1 && at(n - 2) && at(n - 2)->SeqId > seqNo) {
    // Insertion sort of the newcomer into the window, positions counted from the head.
    for (unsigned i = n - 1; i > 0 && at(i - 1) && at(i - 1)->SeqId > at(i)->SeqId; i--) {
      std::swap(at(i - 1), at(i));
    }
  }
  // Trimming after the sort drops the lowest number held, which can be the newcomer itself.
  if (Live && count_ > winsize_) (void)RemoveLocked();
  return {};
}

void MediaPlaylist::DurationAsInt(bool yes) {
  // These setters use max so that a feature set later cannot lower the version an earlier one
  // asked for.
  if (yes) ver_ = std::max<uint8_t>(ver_, 3);
  durationAsInt_ = yes;
}

// Needed after changes that do not mark the text stale themselves, such as SetWinSize or direct
// writes to public fields.
void MediaPlaylist::ResetCache() {
  std::lock_guard lock(mu_);
  dirty_ = true;
}

// A cached text gets the end tag in place, so Encode can serve it without a rebuild. If the text
// is stale or was never built, Build writes the tag because Live is now false.
void MediaPlaylist::Close() {
  std::lock_guard lock(mu_);
  if (!buf_.empty()) buf_ += "#EXT-X-ENDLIST\n";
  Live = false;
}

// The count is checked first because removed segments stay in their slots; it also rules out a
// modulo by 0. Adding capacity_ before subtracting keeps the unsigned index from wrapping: tail 0
// in a ring of 500 gives slot 499. The ring keeps ownership.
MediaSegment* MediaPlaylist::Newest() {
  if (count_ == 0) return nullptr;
  return Segments[(tail_ + capacity_ - 1) % capacity_].get();
}

void MediaPlaylist::SetDefaultKey(const std::string& method, const std::string& uri,
                                  const std::string& iv, const std::string& keyformat,
                                  const std::string& keyformatversions) {
  if (!keyformat.empty() || !keyformatversions.empty()) ver_ = std::max<uint8_t>(ver_, 5);
  // Inside the class the member Key hides the type of that name, hence the m3u8:: prefix.
  Key = std::make_shared<m3u8::Key>(m3u8::Key{method, uri, iv, keyformat, keyformatversions});
}

void MediaPlaylist::SetDefaultMap(const std::string& uri, int64_t limit, int64_t offset) {
  ver_ = std::max<uint8_t>(ver_, 5);
  Map = std::make_shared<m3u8::Map>(m3u8::Map{uri, limit, offset});
}

void MediaPlaylist::SetIframeOnly() {
  ver_ = std::max<uint8_t>(ver_, 4);
  Iframe = true;
}

Status MediaPlaylist::SetKey(const std::string& method, const std::string& uri,
                             const std::string& iv, const std::string& keyformat,
                             const std::string& keyformatversions) {
  auto* s = Newest();
  if (!s) return Fail(Empty());
  if (!keyformat.empty() || !keyformatversions.empty()) ver_ = std::max<uint8_t>(ver_, 5);
  s->Key = std::make_shared<m3u8::Key>(m3u8::Key{method, uri, iv, keyformat, keyformatversions});
  return {};
}

Status MediaPlaylist::SetMap(const std::string& uri, int64_t limit, int64_t offset) {
  auto* s = Newest();
  if (!s) return Fail(Empty());
  ver_ = std::max<uint8_t>(ver_, 5);
  s->Map = std::make_shared<m3u8::Map>(m3u8::Map{uri, limit, offset});
  return {};
}

// A limit of 0 or below is stored, but Build then writes no byte range.
Status MediaPlaylist::SetRange(int64_t limit, int64_t offset) {
  auto* s = Newest();
  if (!s) return Fail(Empty());
  ver_ = std::max<uint8_t>(ver_, 4);
  s->Limit = limit;
  s->Offset = offset;
  return {};
}

Status MediaPlaylist::SetSCTE(const std::string& cue, const std::string& id, double time) {
  auto* s = Newest();
  if (!s) return Fail(Empty());
  auto scte = std::make_shared<m3u8::SCTE>();
  // With this syntax Build never looks at CueType, so it can stay at its default.
  scte->Syntax = SCTE35_67_2014;
  scte->Cue = cue;
  scte->ID = id;
  scte->Time = time;
  s->SCTE = std::move(scte);
  return {};
}

// Shares the caller's object instead of copying it; a null pointer takes the cue off the segment.
Status MediaPlaylist::SetSCTE35(std::shared_ptr<m3u8::SCTE> scte35) {
  auto* s = Newest();
  if (!s) return Fail(Empty());
  s->SCTE = std::move(scte35);
  return {};
}

Status MediaPlaylist::SetDiscontinuity() {
  auto* s = Newest();
  if (!s) return Fail(Empty());
  s->Discontinuity = true;
  return {};
}

// The epoch with offset 0 counts as unset, so Build writes no date for it.
Status MediaPlaylist::SetProgramDateTime(DateTime value) {
  auto* s = Newest();
  if (!s) return Fail(Empty());
  s->ProgramDateTime = value;
  return {};
}

std::string MediaPlaylist::Encode() {
  std::lock_guard lock(mu_);
  if (!dirty_ && !buf_.empty()) return buf_;
  // Cleared under mu_, so an append either precedes this build and is in it, or follows and marks
  // the text stale again.
  dirty_ = false;
  std::string out;
  Build(&out);
  buf_ = out;
  return out;
}

void MediaPlaylist::Build(std::string* out) const {
  *out += "#EXTM3U\n#EXT-X-VERSION:" + std::to_string(ver_.load()) + "\n";
  if (Key) WriteKey(out, *Key);
  if (Map) {
    *out += "#EXT-X-MAP:URI=\"" + Map->URI + "\"";
    if (Map->Limit > 0) *out += fmt::format(",BYTERANGE={}@{}", Map->Limit, Map->Offset);
    *out += "\n";
  }
  if (MediaType == EVENT) {
    *out += "#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-ALLOW-CACHE:NO\n";
  } else if (MediaType == VOD) {
    *out += "#EXT-X-PLAYLIST-TYPE:VOD\n";
  }
  *out += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(SeqNo) + "\n";
  if (DiscontinuitySeq > 0) {
    *out += "#EXT-X-DISCONTINUITY-SEQUENCE:" + std::to_string(DiscontinuitySeq) + "\n";
  }
  *out += fmt::format("#EXT-X-TARGETDURATION:{}\n", CeilSeconds(TargetDuration));
  if (Iframe) *out += "#EXT-X-I-FRAMES-ONLY\n";
  if (WV) {
    auto num = [&](const char* tag, unsigned v) {
      if (v != 0) *out += fmt::format("{} {}\n", tag, v);
    };
    auto str = [&](const char* tag, const std::string& v) {
      if (!v.empty()) *out += fmt::format("{} {}\n", tag, v);
    };
    num("#WV-AUDIO-CHANNELS", WV->AudioChannels);
    num("#WV-AUDIO-FORMAT", WV->AudioFormat);
    num("#WV-AUDIO-PROFILE-IDC", WV->AudioProfileIDC);
    num("#WV-AUDIO-SAMPLE-SIZE", WV->AudioSampleSize);
    num("#WV-AUDIO-SAMPLING-FREQUENCY", WV->AudioSamplingFrequency);
    str("#WV-CYPHER-VERSION", WV->CypherVersion);
    str("#WV-ECM", WV->ECM);
    num("#WV-VIDEO-FORMAT", WV->VideoFormat);
    num("#WV-VIDEO-FRAME-RATE", WV->VideoFrameRate);
    num("#WV-VIDEO-LEVEL-IDC", WV->VideoLevelIDC);
    num("#WV-VIDEO-PROFILE-IDC", WV->VideoProfileIDC);
    str("#WV-VIDEO-RESOLUTION", WV->VideoResolution);
    str("#WV-VIDEO-SAR", WV->VideoSAR);
  }

  // Each distinct duration is formatted once per build.
  std::map<double, std::string> durations;
  // The map needs keys it can order, which NaN is not; AppendLocked refuses such a duration.
  auto duration_text = [&](double d) -> const std::string& {
    auto it = durations.find(d);
    if (it != durations.end()) return it->second;
    std::string s;
    if (durationAsInt_) {
      s = std::to_string(CeilSeconds(d));
    } else {
      // printf rounds the exact single-precision value, ties to even.
      char buf[64];
      // 0.0625 is an exact tie and goes to the even digit, 0.062. Passing the double unconverted
      // could round differently near a tie.
      std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(static_cast<float>(d)));
      s = buf;
    }
    return durations.emplace(d, std::move(s)).first->second;
  };

  unsigned n = count_.load(), win = winsize_.load(), written = 0;
  for (unsigned i = 0; i < n; i++) {
    const auto& seg = Segments[(head_ + i) % capacity_];
    // Null slots are skipped before counting, so they take no place in the window.
    if (!seg) continue;
    if (win > 0 && written >= win) break;
    written++;
    if (seg->SCTE) {
      const auto& c = *seg->SCTE;
      // Syntax picks the tag family first. In the other family a mid cue with Time 30 and Elapsed
      // 10 yields ElapsedTime=10,Duration=30, and a type that is neither start nor mid yields
      // CUE-IN.
      if (c.Syntax == SCTE35_67_2014) {
        *out += "#EXT-SCTE35:CUE=\"" + c.Cue + "\"";
        if (!c.ID.empty()) *out += ",ID=\"" + c.ID + "\"";
        if (c.Time != 0) *out += ",TIME=" + Shortest(c.Time);
        *out += "\n";
      } else if (c.CueType == SCTE35Cue_Start) {
        *out += "#EXT-OATCLS-SCTE35:" + c.Cue + "\n#EXT-X-CUE-OUT:" + Shortest(c.Time) + "\n";
      } else if (c.CueType == SCTE35Cue_Mid) {
        *out += "#EXT-X-CUE-OUT-CONT:ElapsedTime=" + Shortest(c.Elapsed) +
                ",Duration=" + Shortest(c.Time) + ",SCTE35=" + c.Cue + "\n";
      } else {
        *out += "#EXT-X-CUE-IN\n";
      }
    }
    // Pointers are compared, not contents: a segment sharing the playlist's key object gets no
    // second tag, while an equal key in its own object does.
    if (seg->Key && seg->Key != Key) WriteKey(out, *seg->Key);
    if (seg->Discontinuity) *out += "#EXT-X-DISCONTINUITY\n";
    if (!seg->ProgramDateTime.IsZero()) {
      *out += "#EXT-X-PROGRAM-DATE-TIME:" + Rfc3339(seg->ProgramDateTime) + "\n";
    }
    if (seg->Limit > 0) *out += fmt::format("#EXT-X-BYTERANGE:{}@{}\n", seg->Limit, seg->Offset);
    *out += "#EXTINF:" + duration_text(seg->Duration) + "," + seg->Title + "\n";
    *out += seg->URI;
    if (!Args.empty()) *out += "?" + Args;
    *out += "\n";
  }
  if (!Live) *out += "#EXT-X-ENDLIST\n";
}

}  // namespace corvex::relay::media::m3u8
