#include "relay/common/proto/pb.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "platform/protowire/record_fields.h"
#include "platform/protowire/table.h"
#include "platform/protowire/table_list.h"
#include "platform/protowire/varint.h"
#include "platform/protowire/wire.h"

namespace corvex::relay::common::proto {

using protowire::BackWriter;
using protowire::Field;
using protowire::FieldSpec;
using protowire::MessageSpec;
using protowire::VarintSize;
using protowire::WireType;

namespace {

constexpr WireType kV = WireType::kVarint;
constexpr WireType kB = WireType::kBytes;
constexpr WireType kD = WireType::kFixed64;

// Field numbers here are all below 16: one key byte.
constexpr size_t kKey = 1;

size_t StrSize(std::string_view s) { return s.empty() ? 0 : protowire::LenField(s.size()); }
size_t BytesSize(std::span<const uint8_t> b) {
  return b.empty() ? 0 : protowire::LenField(b.size());
}
// int32 goes out as its 64-bit sign extension: a negative value takes ten bytes.
uint64_t Int32Wire(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }
size_t Int32Size(int32_t v) { return v == 0 ? 0 : kKey + VarintSize(Int32Wire(v)); }
size_t U64Size(uint64_t v) { return v == 0 ? 0 : kKey + VarintSize(v); }
// Zero of either sign is the default; NaN is not.
bool DoubleSet(double d) { return !(d == 0); }
size_t DoubleSize(double d) { return DoubleSet(d) ? kKey + 8 : 0; }
size_t NestedSize(size_t n) { return protowire::LenField(n); }

void Str(BackWriter& w, uint32_t n, std::string_view s) {
  if (!s.empty()) w.String(n, s);
}
void Blob(BackWriter& w, uint32_t n, std::span<const uint8_t> b) {
  if (!b.empty()) w.Bytes(n, b);
}
void Int32(BackWriter& w, uint32_t n, int32_t v) {
  if (v != 0) w.Varint(n, Int32Wire(v));
}
void U64(BackWriter& w, uint32_t n, uint64_t v) {
  if (v != 0) w.Varint(n, v);
}
void Double(BackWriter& w, uint32_t n, double d) {
  if (!DoubleSet(d)) return;
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  uint8_t le[8];
  for (int i = 0; i < 8; i++) le[i] = static_cast<uint8_t>(bits >> (8 * i));
  w.Raw(le);
  w.Key(n, kD);
}

std::string Text(std::span<const uint8_t> b) { return protowire::ToString(b); }
int32_t Int32Of(const Field& f) { return static_cast<int32_t>(static_cast<uint32_t>(f.value)); }
double DoubleOf(const Field& f) {
  double d;
  std::memcpy(&d, &f.value, 8);
  return d;
}
void Keep(Bytes* unknown, const Field& f) {
  unknown->insert(unknown->end(), f.raw.begin(), f.raw.end());
}

// The one-line text form: set fields as `name:value`, strings quoted with escapes.
class TextForm {
 public:
  // `always`: list entries are shown even when empty.
  void Str(std::string_view name, std::string_view v, bool always = false) {
    if (v.empty() && !always) return;
    Name(name);
    out_.push_back('"');
    for (unsigned char c : v) {
      if (c == '"' || c == '\\') {
        out_.push_back('\\');
        out_.push_back(static_cast<char>(c));
      } else if (c >= 0x20 && c < 0x7f) {
        out_.push_back(static_cast<char>(c));
      } else {
        out_ += fmt::format("\\{:03o}", c);
      }
    }
    out_.push_back('"');
  }
  template <typename T>
  void Num(std::string_view name, T v) {
    if (v == 0 && !std::is_floating_point_v<T>) return;
    if constexpr (std::is_floating_point_v<T>) {
      if (!DoubleSet(v)) return;
    }
    Name(name);
    out_ += fmt::format("{}", v);
  }
  void Nested(std::string_view name, const std::string& inner) {
    Name(name);
    out_ += "{" + inner + "}";
  }
  std::string Take() { return std::move(out_); }

 private:
  void Name(std::string_view name) {
    if (!out_.empty()) out_.push_back(' ');
    out_.append(name);
    out_.push_back(':');
  }
  std::string out_;
};

constexpr FieldSpec kStreamInfoFields[] = {{1, kB, "Name"},
                                           {2, kB, "ShortDescription"},
                                           {3, kB, "LongDescription"},
                                           {4, kB, "CoverImage"}};
constexpr MessageSpec kStreamInfoSpec{"StreamInfo", kStreamInfoFields};

constexpr FieldSpec kSegmentFields[] = {
    {1, kB, "Name"}, {2, kV, "Seq"},        {3, kV, "Len"},         {4, kD, "Duration"},
    {5, kV, "Part"}, {6, kV, "TotalParts"}, {7, kV, "PublishedAt"}, {8, kB, "Data"}};
constexpr MessageSpec kSegmentSpec{"Segment", kSegmentFields};

constexpr FieldSpec kStreamMessageFields[] = {{1, kB, "Segment"}, {2, kB, "Info"}};
constexpr MessageSpec kStreamMessageSpec{"StreamMessage", kStreamMessageFields};

constexpr FieldSpec kChatFields[] = {
    {1, kB, "Uuid"}, {2, kB, "Channel"}, {3, kB, "From"}, {4, kB, "Body"}, {5, kV, "SentAt"}};
constexpr MessageSpec kChatSpec{"Chat", kChatFields};

constexpr FieldSpec kFollowedStreamFields[] = {{1, kB, "Id"}};
constexpr MessageSpec kFollowedStreamSpec{"FollowedStream", kFollowedStreamFields};

}  // namespace

// --- StreamInfo ---

size_t StreamInfo::Size() const {
  return StrSize(name) + StrSize(short_description) + StrSize(long_description) +
         StrSize(cover_image) + XXX_unrecognized.size();
}

void StreamInfo::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  Str(w, 4, cover_image);
  Str(w, 3, long_description);
  Str(w, 2, short_description);
  Str(w, 1, name);
}

Status StreamInfo::Unmarshal(std::span<const uint8_t> data) {
  return protowire::DecodeMessage(data, kStreamInfoSpec, [&](int i, const Field& f) -> Status {
    switch (i) {
      case 0:
        name = Text(f.bytes);
        break;
      case 1:
        short_description = Text(f.bytes);
        break;
      case 2:
        long_description = Text(f.bytes);
        break;
      case 3:
        cover_image = Text(f.bytes);
        break;
      default:
        Keep(&XXX_unrecognized, f);
    }
    return {};
  });
}

std::string StreamInfo::String() const {
  TextForm t;
  t.Str("name", name);
  t.Str("short_description", short_description);
  t.Str("long_description", long_description);
  t.Str("cover_image", cover_image);
  return t.Take();
}

// --- Segment ---

size_t Segment::Size() const {
  return StrSize(name) + U64Size(seq) + Int32Size(len) + DoubleSize(duration) + Int32Size(part) +
         Int32Size(totalParts) + Int32Size(publishedAt) + BytesSize(data) + XXX_unrecognized.size();
}

void Segment::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  Blob(w, 8, data);
  Int32(w, 7, publishedAt);
  Int32(w, 6, totalParts);
  Int32(w, 5, part);
  Double(w, 4, duration);
  Int32(w, 3, len);
  U64(w, 2, seq);
  Str(w, 1, name);
}

Status Segment::Unmarshal(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kSegmentSpec, [&](int i, const Field& f) -> Status {
    switch (i) {
      case 0:
        name = Text(f.bytes);
        break;
      case 1:
        seq = f.value;
        break;
      case 2:
        len = Int32Of(f);
        break;
      case 3:
        duration = DoubleOf(f);
        break;
      case 4:
        part = Int32Of(f);
        break;
      case 5:
        totalParts = Int32Of(f);
        break;
      case 6:
        publishedAt = Int32Of(f);
        break;
      case 7:
        data.assign(f.bytes.begin(), f.bytes.end());
        break;
      default:
        Keep(&XXX_unrecognized, f);
    }
    return {};
  });
}

std::string Segment::String() const {
  TextForm t;
  t.Str("name", name);
  t.Num("seq", seq);
  t.Num("len", len);
  t.Num("duration", duration);
  t.Num("part", part);
  t.Num("totalParts", totalParts);
  t.Num("publishedAt", publishedAt);
  t.Str("data", protowire::AsString(data));
  return t.Take();
}

// --- StreamMessage ---

size_t StreamMessage::Size() const {
  size_t n = XXX_unrecognized.size();
  if (const auto* s = GetSegment()) n += NestedSize(s->Size());
  if (const auto* i = GetInfo()) n += NestedSize(i->Size());
  return n;
}

void StreamMessage::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  if (const auto* i = GetInfo()) {
    protowire::PutRecord(w, 2, *i);
  } else if (const auto* s = GetSegment()) {
    protowire::PutRecord(w, 1, *s);
  }
}

Status StreamMessage::Unmarshal(std::span<const uint8_t> data) {
  return protowire::DecodeMessage(data, kStreamMessageSpec, [&](int i, const Field& f) -> Status {
    // Each occurrence decodes a fresh member that replaces the one before.
    if (i == 0) {
      Segment s;
      if (auto st = s.Unmarshal(f.bytes); !st) return st;
      inner = std::move(s);
    } else if (i == 1) {
      StreamInfo info;
      if (auto st = info.Unmarshal(f.bytes); !st) return st;
      inner = std::move(info);
    } else {
      Keep(&XXX_unrecognized, f);
    }
    return {};
  });
}

std::string StreamMessage::String() const {
  TextForm t;
  if (const auto* s = GetSegment()) t.Nested("segment", s->String());
  if (const auto* i = GetInfo()) t.Nested("info", i->String());
  return t.Take();
}

// --- Chat ---

size_t Chat::Size() const {
  return StrSize(uuid) + StrSize(channel) + StrSize(from) + StrSize(body) +
         U64Size(static_cast<uint64_t>(sentAt)) + XXX_unrecognized.size();
}

void Chat::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  U64(w, 5, static_cast<uint64_t>(sentAt));
  Str(w, 4, body);
  Str(w, 3, from);
  Str(w, 2, channel);
  Str(w, 1, uuid);
}

Status Chat::Unmarshal(std::span<const uint8_t> data) {
  return protowire::DecodeMessage(data, kChatSpec, [&](int i, const Field& f) -> Status {
    switch (i) {
      case 0:
        uuid = Text(f.bytes);
        break;
      case 1:
        channel = Text(f.bytes);
        break;
      case 2:
        from = Text(f.bytes);
        break;
      case 3:
        body = Text(f.bytes);
        break;
      case 4:
        sentAt = static_cast<int64_t>(f.value);
        break;
      default:
        Keep(&XXX_unrecognized, f);
    }
    return {};
  });
}

std::string Chat::String() const {
  TextForm t;
  t.Str("uuid", uuid);
  t.Str("channel", channel);
  t.Str("from", from);
  t.Str("body", body);
  t.Num("sentAt", sentAt);
  return t.Take();
}

// --- FollowedStream ---

size_t FollowedStream::Size() const { return protowire::ListLen(id) + XXX_unrecognized.size(); }

void FollowedStream::WriteBack(BackWriter& w) const {
  w.Raw(XXX_unrecognized);
  protowire::PutList(w, 1, id);
}

Status FollowedStream::Unmarshal(std::span<const uint8_t> data) {
  return protowire::DecodeMessage(data, kFollowedStreamSpec, [&](int i, const Field& f) -> Status {
    if (i == 0) {
      id.push_back(Text(f.bytes));
    } else {
      Keep(&XXX_unrecognized, f);
    }
    return {};
  });
}

std::string FollowedStream::String() const {
  TextForm t;
  for (const auto& s : id) t.Str("id", s, true);
  return t.Take();
}

std::span<const protowire::TableEntry> FieldTables() {
  static constexpr protowire::TableEntry kTables[] = {
      {&kStreamInfoSpec, protowire::Reencode<StreamInfo>},
      {&kSegmentSpec, protowire::Reencode<Segment>},
      {&kStreamMessageSpec, protowire::Reencode<StreamMessage>},
      {&kChatSpec, protowire::Reencode<Chat>},
      {&kFollowedStreamSpec, protowire::Reencode<FollowedStream>},
  };
  return kTables;
}

}  // namespace corvex::relay::common::proto
