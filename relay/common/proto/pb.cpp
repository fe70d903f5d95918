/*
 * Encodes, decodes and prints the five stream messages. One field list per message drives Size and
 * WriteBack and also supplies the spec that Unmarshal hands to DecodeMessage, which calls back
 * once per field with the field's position in that list. The callback stores the value in the
 * member, or keeps the raw bytes when the position matches no listed field. The case order in each
 * Unmarshal must therefore follow its list, and a new field needs its entry in the list, its case
 * and its line in String.
 */
#include "relay/common/proto/pb.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "platform/protowire/record_codec.h"
#include "platform/protowire/record_fields.h"
#include "platform/protowire/table.h"
#include "platform/protowire/table_list.h"
#include "platform/protowire/varint.h"
#include "platform/protowire/wire.h"

namespace corvex::relay::common::proto {

using protowire::BackWriter;
using protowire::Field;
using protowire::MessageSpec;

namespace {

// Zero of either sign is the default; NaN is not.
bool DoubleSet(double d) { return !(d == 0); }

std::string Text(std::span<const uint8_t> b) { return protowire::ToString(b); }
// Keeps the low 32 bits. Protobuf sends a negative int32 sign-extended to 64 bits, so a value of
// all ones becomes 0xFFFFFFFF and then -1.
int32_t Int32Of(const Field& f) { return static_cast<int32_t>(static_cast<uint32_t>(f.value)); }
// The field's value holds the bit pattern of the double, so the bits are copied; a cast would
// convert the integer to a number instead.
double DoubleOf(const Field& f) {
  double d;
  std::memcpy(&d, &f.value, 8);
  return d;
}
// Appends, so several unknown fields, and those of repeated Unmarshal calls, line up in the order
// they came.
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
    // Read as unsigned char so that bytes from 0x80 up fail the printable test as large values and
    // print as positive octal numbers.
    for (unsigned char c : v) {
      if (c == '"' || c == '\\') {
        out_.push_back('\\');
        out_.push_back(static_cast<char>(c));
      } else if (c >= 0x20 && c < 0x7f) {
        out_.push_back(static_cast<char>(c));
      } else {
        // Always three digits, so a digit that follows in the text cannot be read as part of the
        // escape: a newline becomes \012. Text beyond ASCII is escaped byte by byte.
        out_ += fmt::format("\\{:03o}", c);
      }
    }
    out_.push_back('"');
  }
  template <typename T>
  void Num(std::string_view name, T v) {
    // Drops integer zeros only; floating values are left to DoubleSet below, which drops zero of
    // either sign and lets NaN be printed.
    if (v == 0 && !std::is_floating_point_v<T>) return;
    if constexpr (std::is_floating_point_v<T>) {
      if (!DoubleSet(v)) return;
    }
    Name(name);
    out_ += fmt::format("{}", v);
  }
  // Has no test for empty content, so a set member with all defaults still shows, as in
  // segment:{}.
  void Nested(std::string_view name, const std::string& inner) {
    Name(name);
    out_ += "{" + inner + "}";
  }
  // Moves the text out, so the object is finished with after this call.
  std::string Take() { return std::move(out_); }

 private:
  void Name(std::string_view name) {
    // The space is a separator, so the first field gets none in front.
    if (!out_.empty()) out_.push_back(' ');
    out_.append(name);
    out_.push_back(':');
  }
  std::string out_;
};

using protowire::F;
using protowire::FieldList;
using protowire::OneOf;

using StreamInfoFields = FieldList<F<1, "Name", &StreamInfo::name>,
                                   F<2, "ShortDescription", &StreamInfo::short_description>,
                                   F<3, "LongDescription", &StreamInfo::long_description>,
                                   F<4, "CoverImage", &StreamInfo::cover_image>>;
constexpr MessageSpec kStreamInfoSpec{"StreamInfo", StreamInfoFields::kFields};

using SegmentFields =
    FieldList<F<1, "Name", &Segment::name>, F<2, "Seq", &Segment::seq>, F<3, "Len", &Segment::len>,
              F<4, "Duration", &Segment::duration>, F<5, "Part", &Segment::part>,
              F<6, "TotalParts", &Segment::totalParts>, F<7, "PublishedAt", &Segment::publishedAt>,
              F<8, "Data", &Segment::data>>;
constexpr MessageSpec kSegmentSpec{"Segment", SegmentFields::kFields};

// The oneof `inner`: a set member is written even when it is empty.
using StreamMessageFields = FieldList<OneOf<1, "Segment", &StreamMessage::inner, Segment>,
                                      OneOf<2, "Info", &StreamMessage::inner, StreamInfo>>;
// Both entries point at the same variant and name the alternative they stand for, so at most one
// of them is written.
constexpr MessageSpec kStreamMessageSpec{"StreamMessage", StreamMessageFields::kFields};

using ChatFields =
    FieldList<F<1, "Uuid", &Chat::uuid>, F<2, "Channel", &Chat::channel>, F<3, "From", &Chat::from>,
              F<4, "Body", &Chat::body>, F<5, "SentAt", &Chat::sentAt>>;
constexpr MessageSpec kChatSpec{"Chat", ChatFields::kFields};

using FollowedStreamFields = FieldList<F<1, "Id", &FollowedStream::id>>;
constexpr MessageSpec kFollowedStreamSpec{"FollowedStream", FollowedStreamFields::kFields};

}  // namespace

// --- StreamInfo ---

size_t StreamInfo::Size() const { return StreamInfoFields::Size(*this); }

// MarshalTo passes a writer over a buffer of exactly Size() bytes, so the two must agree on every
// field; taking both from one list keeps them in step.
void StreamInfo::WriteBack(BackWriter& w) const { StreamInfoFields::WriteBack(*this, w); }

Status StreamInfo::Unmarshal(std::span<const uint8_t> data) {
  // A string that occurs twice is assigned twice, so the last occurrence wins. Members absent from
  // the input keep what they held; call Reset first for a clean decode.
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
        // Kept and not dropped, so a message with fields this build does not list can be encoded
        // again without losing them.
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

size_t Segment::Size() const { return SegmentFields::Size(*this); }

void Segment::WriteBack(BackWriter& w) const { SegmentFields::WriteBack(*this, w); }

Status Segment::Unmarshal(std::span<const uint8_t> in) {
  return protowire::DecodeMessage(in, kSegmentSpec, [&](int i, const Field& f) -> Status {
    // i counts from 0 along SegmentFields and is not the wire number: Data has number 8 and
    // arrives as case 7.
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
        // Copies the bytes into the message and replaces any earlier slice, so nothing refers to
        // the input buffer afterwards.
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
  // Prints the whole slice, and each unprintable byte takes four characters, so the text can be
  // about four times as long as the data.
  t.Str("data", protowire::AsString(data));
  return t.Take();
}

// --- StreamMessage ---

size_t StreamMessage::Size() const { return StreamMessageFields::Size(*this); }

void StreamMessage::WriteBack(BackWriter& w) const { StreamMessageFields::WriteBack(*this, w); }

Status StreamMessage::Unmarshal(std::span<const uint8_t> data) {
  return protowire::DecodeMessage(data, kStreamMessageSpec, [&](int i, const Field& f) -> Status {
    // Each occurrence decodes a fresh member that replaces the one before.
    if (i == 0) {
      // Decoded into a local first: if the nested bytes are bad, the error is returned and inner
      // still holds its earlier member.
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
  // The getters return null for a member that is not set, so at most one part is printed, and a
  // message with neither gives an empty string.
  if (const auto* s = GetSegment()) t.Nested("segment", s->String());
  if (const auto* i = GetInfo()) t.Nested("info", i->String());
  return t.Take();
}

// --- Chat ---

size_t Chat::Size() const { return ChatFields::Size(*this); }

void Chat::WriteBack(BackWriter& w) const { ChatFields::WriteBack(*this, w); }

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
        // All 64 bits are kept, unlike the int32 fields, and the cast gives negative values back
        // their sign.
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

size_t FollowedStream::Size() const { return FollowedStreamFields::Size(*this); }

void FollowedStream::WriteBack(BackWriter& w) const { FollowedStreamFields::WriteBack(*this, w); }

Status FollowedStream::Unmarshal(std::span<const uint8_t> data) {
  return protowire::DecodeMessage(data, kFollowedStreamSpec, [&](int i, const Field& f) -> Status {
    if (i == 0) {
      // A repeated field adds one entry per occurrence, so decoding into a message that already
      // has ids extends its list and does not replace it.
      id.push_back(Text(f.bytes));
    } else {
      Keep(&XXX_unrecognized, f);
    }
    return {};
  });
}

std::string FollowedStream::String() const {
  TextForm t;
  // Empty ids are shown because each entry counts: the list "a", "" prints as id:"a" id:"".
  for (const auto& s : id) t.Str("id", s, true);
  return t.Take();
}

// The span refers to a static array and stays valid after the return. A new message needs a row
// here, and the field table test, which expects five records from this codec, needs its count
// raised.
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
