/*
 * Checks the wire format in layers: varints first, then table-driven decoding, then Writer output
 * read back through FieldReader, and last the records encoded from back to front. Many cases pair
 * hex bytes with a value or an exact error text, so a changed byte or a reworded message fails
 * here. For the back-to-front records, Size must give the exact byte count before WriteBack runs,
 * since the buffer is allocated from it and filled from its end. Slip is a record whose encoder
 * departs from its table, used to show that the table check reports such a mismatch.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/protowire/record_codec.h"
#include "platform/protowire/record_fields.h"
#include "platform/protowire/table.h"
#include "platform/protowire/table_check_test_util.h"
#include "platform/protowire/varint.h"
#include "platform/protowire/wire.h"
#include "platform/protowire/writer.h"
#include "platform/testkit/testkit.h"

namespace corvex::protowire {
namespace {

using corvex::testkit::FromHex;
using corvex::testkit::ToHex;

const auto& Bytes = corvex::testkit::HexToBytes;
const auto& Hex = corvex::testkit::BytesToHex;

TEST(Varint, ShortestFormsAndBothReaders) {
  struct Case {
    uint64_t v;
    const char* hex;
  };
  // Each byte carries seven bits, lowest first, with the high bit set while more follow: 300 is 2
  // * 128 + 44, so 0x2c with the high bit gives ac, then 02. The values sit around length changes:
  // 127 takes one byte and 128 two, 16384 takes three, 63 set bits take nine and 64 take ten.
  const Case cases[] = {
      {0, "00"},         {1, "01"},         {127, "7f"},
      {128, "8001"},     {255, "ff01"},     {300, "ac02"},
      {16384, "808001"}, {0x01a5, "a503"},  {65535, "ffff03"},
      {(1ull << 63) - 1, "ffffffffffffffff7f"},
      {~0ull, "ffffffffffffffffff01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    std::vector<uint8_t> out;
    AppendVarint(&out, c.v);
    EXPECT_EQ(Hex(out), c.hex);
    EXPECT_EQ(VarintSize(c.v), out.size());
    size_t pos = 0;
    uint64_t got = 0;
    ASSERT_TRUE(ReadVarint(out, &pos, &got));
    EXPECT_EQ(got, c.v);
    EXPECT_EQ(pos, out.size());
    pos = 0;
    auto st = ReadUvarint(out, &pos, &got);
    // ReadUvarint stops at nine bytes, which hold 63 bits, so the ten-byte form of ~0ull is
    // refused here although ReadVarint has just accepted it.
    if (c.v < (1ull << 63)) {
      ASSERT_TRUE(st);
      EXPECT_EQ(got, c.v);
    } else {
      EXPECT_TRUE(st.error().Is(kErrUvarintTooLarge));
    }
  }
}

// The two readers differ on purpose: ReadVarint accepts padded forms and up to ten bytes, while
// ReadUvarint insists on the shortest form and at most nine.
TEST(Varint, RejectedForms) {
  struct Case {
    const char* hex;
    const Error* proto;      // what the protobuf reader says, or null when it accepts
    const Error* uvarint;    // what the unsigned-varint reader says, or null when it accepts
  };
  const Case cases[] = {
      {"", &kErrUnexpectedEof, &kErrUnexpectedEof},
      {"80", &kErrUnexpectedEof, &kErrUnexpectedEof},
      {"ffffffffffffffff", &kErrUnexpectedEof, &kErrUnexpectedEof},
      {"8000", nullptr, &kErrNotMinimal},          // 0 in two bytes
      {"ff00", nullptr, &kErrNotMinimal},          // 127 in two bytes
      {"808000", nullptr, &kErrNotMinimal},
      {"ffffffffffffffff80", &kErrUnexpectedEof, &kErrUvarintTooLarge},  // 9th byte continues
      {"ffffffffffffffffff01", nullptr, &kErrUvarintTooLarge},
      // Ten continuation bytes overflow even where the input ends.
      {"ffffffffffffffffffff", &kErrIntOverflow, &kErrUvarintTooLarge},
      {"ffffffffffffffffffff01", &kErrIntOverflow, &kErrUvarintTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto in = Bytes(c.hex);
    size_t pos = 0;
    uint64_t v;
    auto a = ReadVarint(in, &pos, &v);
    if (c.proto) {
      ASSERT_FALSE(a);
      EXPECT_TRUE(a.error().Is(*c.proto)) << a.error().message();
    } else {
      EXPECT_TRUE(a);
    }
    // Back to the start, because the first reader may have moved the position.
    pos = 0;
    auto b = ReadUvarint(in, &pos, &v);
    if (c.uvarint) {
      ASSERT_FALSE(b);
      EXPECT_TRUE(b.error().Is(*c.uvarint)) << b.error().message();
      // A failed ReadUvarint leaves the position where it was, so a caller can still tell where
      // the bad number began.
      EXPECT_EQ(pos, 0u);
    } else {
      EXPECT_TRUE(b);
    }
  }
}

// A message with one varint field and one bytes field, as most libp2p records have.
constexpr FieldSpec kTestFields[] = {
    {1, WireType::kVarint, "Type"},
    {2, WireType::kBytes, "Data"},
    {4, WireType::kVarint, "Nums", true},
};
constexpr MessageSpec kTestSpec{"Test", kTestFields};

// Holds what one decode gathers. Repeated values and unknown bytes are appended, so their input
// order is kept, while type and data keep the last value seen.
struct Decoded {
  uint64_t type = 0;
  std::string data;
  std::vector<uint64_t> nums;
  std::string unknown;  // raw bytes of unknown fields, in order
};

// Decodes through kTestSpec. The index handed to the callback is the position in kTestFields, not
// the field number: field 4 arrives as index 2. An index outside the table means an unknown field.
Expected<Decoded> DecodeTest(const std::vector<uint8_t>& in) {
  Decoded d;
  auto st = DecodeMessage(in, kTestSpec, [&](int index, const Field& f) -> Status {
    switch (index) {
      case 0:
        d.type = f.value;
        break;
      case 1:
        d.data = std::string(AsString(f.bytes));
        break;
      case 2:
        // A repeated varint field may arrive one value at a time or packed into a single
        // length-delimited field; both forms append to the same vector.
        if (f.type == WireType::kBytes) {
          return ForEachPackedVarint(f.bytes, [&](uint64_t v) { d.nums.push_back(v); });
        }
        d.nums.push_back(f.value);
        break;
      default:
        // The raw span includes the field's key, so the collected bytes can be written out again
        // unchanged.
        d.unknown += std::string(f.raw.begin(), f.raw.end());
    }
    return {};
  });
  if (!st) return Fail(st.error());
  return d;
}

TEST(DecodeMessage, ErrorsInTheOrderProtobufReadersGiveThem) {
  struct Case {
    const char* hex;
    const char* error;
  };
  // A key is the field number times 8 plus the wire type. 0c is field 1 with type 4, and the
  // end-group error wins over the wrong-type one although field 1 is in the table. 0e and 2e both
  // carry type 6, but field 1 is known and field 5 is not, so the messages differ. In the last
  // case the key is 2^35 - 8; shifted right by three it is 2^32 - 1, which is -1 as an int32.
  const Case cases[] = {
      {"00", "proto: Test: illegal tag 0 (wire type 0)"},
      {"02", "proto: Test: illegal tag 0 (wire type 2)"},
      {"0c", "proto: Test: wiretype end group for non-group"},
      {"0a00", "proto: wrong wireType = 2 for field Type"},
      {"1001", "proto: wrong wireType = 0 for field Data"},
      {"0e", "proto: wrong wireType = 6 for field Type"},
      {"2e", "proto: illegal wireType 6"},        // unknown field 5, wire type 6
      {"2f", "proto: illegal wireType 7"},
      {"1205616263", "unexpected EOF"},           // length beyond the input
      {"12", "unexpected EOF"},
      {"08", "unexpected EOF"},
      {"08ffffffffffffffffffff", "proto: integer overflow"},
      {"1280808080808080808001", "proto: negative length found during unmarshaling"},
      // Not negative itself, but the end position it gives overflows a signed 64-bit index.
      {"12ffffffffffffffff7f", "proto: negative length found during unmarshaling"},
      {"2b0807", "unexpected EOF"},                // group never closed
      {"f8ffffff7f01", "proto: Test: illegal tag -1 (wire type 0)"},  // number wraps as int32
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto d = DecodeTest(Bytes(c.hex));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.error);
  }
}

TEST(DecodeMessage, KeepsUnknownFieldsAndGroupsWholeAndMergesPackedRepeats) {
  // type=1, unknown varint field 10, data "hi", group 5 {field 1 = 7}, nums 3 then packed [4,5],
  // unknown fixed32 and fixed64.
  auto in = Bytes("0801" "5005" "12026869" "2b08072c" "2003" "22020405" "3d01020304"
                  "41" "0102030405060708");
  auto d = DecodeTest(in);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->type, 1u);
  EXPECT_EQ(d->data, "hi");
  EXPECT_EQ(d->nums, (std::vector<uint64_t>{3, 4, 5}));
  // The unknown fields 10, 5, 7 and 8 stand together in input order, keys included, with the known
  // fields that lay between them left out.
  EXPECT_EQ(ToHex(d->unknown), "50052b08072c3d0102030441" "0102030405060708");
  // End keys are not matched against the start key's number, as protobuf readers do not.
  auto g = DecodeTest(Bytes("2b08073c"));
  // 2b opens a group as field 5 and 3c is the end key of field 7, yet it closes the group.
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(ToHex(g->unknown), "2b08073c");
}

TEST(DecodeMessage, DeeplyNestedGroupsCostNoStack) {
  // A megabyte of start-group keys closed by as many end-group keys: a recursive skipper
  // would overflow the stack; this one counts.
  const size_t depth = 1 << 19;
  // 2b is the start key of field 5 and 2c its end key; 524,288 of each make 1 MiB of input.
  std::vector<uint8_t> in(depth, 0x2b);
  in.insert(in.end(), depth, 0x2c);
  auto d = DecodeTest(in);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->unknown.size(), in.size());
  // With one end key gone the outermost group stays open when the input ends, which must be an
  // error.
  in.pop_back();
  EXPECT_FALSE(DecodeTest(in));
  // An end key with no group open inside a skipped group.
  std::vector<uint8_t> stray = Bytes("2b2c2c");
  // The first two bytes form a complete group, so the second 2c is met at the top level, where no
  // group is open.
  auto e = DecodeTest(stray);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "proto: Test: wiretype end group for non-group");
}

TEST(Writer, RoundTripsRandomFieldsThroughFieldReader) {
  // The fixed seed makes a failing sequence come back on the next run.
  std::mt19937_64 rng(7);
  for (int iter = 0; iter < 200; iter++) {
    std::vector<uint8_t> out;
    Writer w(&out);
    struct Want {
      uint32_t number;
      WireType type;
      uint64_t value;
      std::string bytes;
    };
    std::vector<Want> want;
    int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; i++) {
      // Covers the range protobuf allows for field numbers, 1 to 2^29 - 1.
      uint32_t number = 1 + static_cast<uint32_t>(rng() % ((1u << 29) - 1));
      switch (rng() % 4) {
        case 0: {
          // The random shift spreads values over all bit lengths; unshifted 64-bit numbers would
          // nearly all take nine or ten bytes.
          uint64_t v = rng() >> (rng() % 64);
          w.Varint(number, v);
          want.push_back({number, WireType::kVarint, v, ""});
          break;
        }
        case 1: {
          uint32_t v = static_cast<uint32_t>(rng());
          w.Fixed32(number, v);
          want.push_back({number, WireType::kFixed32, v, ""});
          break;
        }
        case 2: {
          uint64_t v = rng();
          w.Fixed64(number, v);
          want.push_back({number, WireType::kFixed64, v, ""});
          break;
        }
        default: {
          // Up to 299 bytes, so both one-byte and two-byte length prefixes occur.
          std::string s(rng() % 300, '\0');
          for (auto& ch : s) ch = static_cast<char>(rng());
          w.String(number, s);
          want.push_back({number, WireType::kBytes, 0, s});
        }
      }
    }
    FieldReader r(out);
    Field f;
    for (const auto& x : want) {
      auto more = r.Next(&f);
      ASSERT_TRUE(more && *more);
      EXPECT_EQ(static_cast<uint32_t>(f.number), x.number);
      EXPECT_EQ(f.type, x.type);
      if (x.type == WireType::kBytes) {
        EXPECT_EQ(std::string(AsString(f.bytes)), x.bytes);
      } else {
        EXPECT_EQ(f.value, x.value);
      }
    }
    // The end of input is a successful result holding false, distinct from a failed read.
    auto end = r.Next(&f);
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }
}

TEST(Writer, NestedMessagesFixTheirLengthPrefix) {
  // The lengths straddle the points where a prefix grows. With 127 bytes inside, the inner field
  // is 1 + 1 + 127 = 129 bytes, so the outer prefix already needs two bytes while the inner one
  // needs one.
  for (size_t len : {0u, 1u, 127u, 128u, 16383u, 16384u, 70000u}) {
    std::vector<uint8_t> out;
    Writer w(&out);
    w.Varint(1, 5);
    w.Message(3, [&](Writer& inner) { inner.Bytes(1, std::vector<uint8_t>(len, 0xab)); });
    // A field after the nested message shows that its length prefix ends exactly where the next
    // key begins.
    w.Bool(4, true);
    FieldReader r(out);
    Field f;
    ASSERT_TRUE(*r.Next(&f));
    ASSERT_TRUE(*r.Next(&f));
    EXPECT_EQ(f.number, 3);
    FieldReader inner(f.bytes);
    Field g;
    ASSERT_TRUE(*inner.Next(&g));
    EXPECT_EQ(f.bytes.size(), BytesFieldSize(1, len));
    EXPECT_EQ(g.bytes.size(), len);
    EXPECT_TRUE(std::all_of(g.bytes.begin(), g.bytes.end(), [](uint8_t b) { return b == 0xab; }));
    EXPECT_FALSE(*inner.Next(&g));
    ASSERT_TRUE(*r.Next(&f));
    EXPECT_EQ(f.number, 4);
    EXPECT_EQ(f.value, 1u);
  }
}

// A record whose encoder and table disagree as a slip would make them: "Name" goes out under
// number 3 where the table says 2, and "Count" as a length-delimited field.
constexpr FieldSpec kSlipFields[] = {
    {1, WireType::kVarint, "Id"}, {2, WireType::kBytes, "Name"}, {4, WireType::kVarint, "Count"}};
constexpr MessageSpec kSlipSpec{"Slip", kSlipFields};
struct Slip {
  uint64_t id = 0, count = 0;
  std::string name;
  Status Unmarshal(std::span<const uint8_t> in) {
    return DecodeMessage(in, kSlipSpec, [&](int index, const Field& f) -> Status {
      if (index == 0) id = f.value;
      if (index == 1) name = ToString(f.bytes);
      if (index == 2) count = f.value;
      return {};
    });
  }
  std::string CountText() const { return count ? std::to_string(count) : std::string(); }
  // Has to agree with WriteBack even though the encoder departs from the table. Field numbers up
  // to 15 have one-byte keys, so writing Name under 3 instead of 2 leaves the total unchanged.
  size_t Size() const {
    return (id ? 1 + VarintSize(id) : 0) + StringFieldLen(name) + StringFieldLen(CountText());
  }
  // Writes the highest field first, because BackWriter fills the buffer from its end and the wire
  // order comes out reversed.
  void WriteBack(BackWriter& w) const {
    PutString(w, 4, CountText());
    PutString(w, 3, name);
    if (id) w.Varint(1, id);
  }
};

TEST(TableCheck, NamesEachFieldTheEncoderWritesOtherwiseThanItsTable) {
  // Id is encoded as its table says and so must not appear in the report; the expected list has
  // only the two slips.
  const TableEntry slip{&kSlipSpec, Reencode<Slip>};
  EXPECT_EQ(testutil::CheckTableEntry(slip),
            (std::vector<std::string>{
                "Slip.Name (2): written as field 3 with wire type 2 (the table: field 2, wire type 2)",
                "Slip.Count (4): written as field 4 with wire type 2 (the table: field 4, wire "
                "type 0)"}));
}

// A record of every member kind a field list encodes, for the rules of record_codec.h.
struct Inner {
  std::string s;  // 1
  size_t Size() const;
  void WriteBack(BackWriter& w) const;
};
using InnerFields = FieldList<F<1, "S", &Inner::s>>;
// Defined after InnerFields because the bodies need the list, while the list needs the member
// declared in Inner.
size_t Inner::Size() const { return InnerFields::Size(*this); }
void Inner::WriteBack(BackWriter& w) const { InnerFields::WriteBack(*this, w); }

// Plain members are left out of the encoding at their default, whereas an optional one is written
// whenever it is set, even to 0 or empty. The negative enum value is there to exercise sign
// extension.
struct Kinds {
  enum class Mode : int32_t { kZero = 0, kMinus = -2 };
  std::string text;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  bool flag = false;
  double d = 0;
  std::optional<int32_t> opt_i32;
  std::optional<std::string> opt_text;
  std::optional<Inner> inner;
  std::vector<std::string> list;
  std::vector<std::shared_ptr<const Inner>> shared;
  std::optional<Mode> mode;
  std::vector<uint8_t> bytes;
  // Fields 17 and 18 share this variant, so at most one of them is written, and neither while it
  // holds monostate.
  std::variant<std::monostate, Inner, std::string> choice;
  // Not named in KindsFields, yet its bytes are expected after the listed fields, copied as they
  // stand.
  std::vector<uint8_t> XXX_unrecognized;
};
using KindsFields =
    FieldList<F<1, "Text", &Kinds::text>, F<2, "I32", &Kinds::i32>, F<3, "U32", &Kinds::u32>,
              F<4, "Flag", &Kinds::flag>, F<5, "D", &Kinds::d>, F<6, "OptI32", &Kinds::opt_i32>,
              F<7, "OptText", &Kinds::opt_text>, F<8, "Inner", &Kinds::inner>,
              F<9, "List", &Kinds::list>, F<10, "Shared", &Kinds::shared>,
              F<11, "Mode", &Kinds::mode>, F<16, "Bytes", &Kinds::bytes>,
              OneOf<17, "ChoiceInner", &Kinds::choice, Inner>,
              OneOf<18, "ChoiceText", &Kinds::choice, std::string>>;

// The buffer is sized before anything is written. If Size gave too much, unused zero bytes would
// remain at the front; if too little, the writer would run out of room. Comparing written() with
// the buffer size catches the first case.
std::string EncodeHex(const Kinds& k) {
  std::vector<uint8_t> out(KindsFields::Size(k));
  BackWriter w(out);
  KindsFields::WriteBack(k, w);
  EXPECT_EQ(w.written(), out.size()) << "Size and WriteBack disagree";
  return Hex(out);
}

TEST(FieldList, TableAndEncodingFollowEachMembersType) {
  struct Expect {
    int32_t number;
    WireType type;
    const char* name;
  };
  const Expect table[] = {
      {1, WireType::kBytes, "Text"},         {2, WireType::kVarint, "I32"},
      {3, WireType::kVarint, "U32"},         {4, WireType::kVarint, "Flag"},
      {5, WireType::kFixed64, "D"},          {6, WireType::kVarint, "OptI32"},
      {7, WireType::kBytes, "OptText"},      {8, WireType::kBytes, "Inner"},
      {9, WireType::kBytes, "List"},         {10, WireType::kBytes, "Shared"},
      {11, WireType::kVarint, "Mode"},       {16, WireType::kBytes, "Bytes"},
      {17, WireType::kBytes, "ChoiceInner"}, {18, WireType::kBytes, "ChoiceText"}};
  // Fatal on mismatch, so that the loop below cannot index past the shorter table.
  ASSERT_EQ(std::size(KindsFields::kFields), std::size(table));
  for (size_t i = 0; i < std::size(table); i++) {
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(KindsFields::kFields[i].number, table[i].number);
    EXPECT_EQ(KindsFields::kFields[i].type, table[i].type);
    EXPECT_EQ(KindsFields::kFields[i].name, table[i].name);
  }

  struct Case {
    const char* what;
    void (*set)(Kinds&);
    const char* hex;
  };
  // Signed values are widened to 64 bits before encoding, so -1 takes ten bytes where the uint32
  // 0xffffffff takes five. A double is left out when it compares equal to zero: -0.0 does, NaN
  // does not.
  const Case cases[] = {
      {"every member at its default", [](Kinds&) {}, ""},
      {"text", [](Kinds& k) { k.text = "a"; }, "0a0161"},
      {"int32 sign-extended", [](Kinds& k) { k.i32 = -1; }, "10ffffffffffffffffff01"},
      {"uint32 zero-extended", [](Kinds& k) { k.u32 = 0xffffffff; }, "18ffffffff0f"},
      {"bool", [](Kinds& k) { k.flag = true; }, "2001"},
      {"double -0.0 is the default", [](Kinds& k) { k.d = -0.0; }, ""},
      {"double", [](Kinds& k) { k.d = 1.0; }, "29000000000000f03f"},
      {"double NaN is set", [](Kinds& k) { k.d = std::numeric_limits<double>::quiet_NaN(); },
       "29000000000000f87f"},
      {"optional int32 set to 0", [](Kinds& k) { k.opt_i32 = 0; }, "3000"},
      {"optional int32 negative", [](Kinds& k) { k.opt_i32 = -2; }, "30feffffffffffffffff01"},
      {"optional text set empty", [](Kinds& k) { k.opt_text = ""; }, "3a00"},
      {"nested record set empty", [](Kinds& k) { k.inner.emplace(); }, "4200"},
      {"nested record", [](Kinds& k) { k.inner = Inner{"x"}; }, "42030a0178"},
      {"list keeps order and empty entries",
       [](Kinds& k) {
         k.list = {"", "b", "c"};
       },
       "4a004a01624a0163"},
      {"list of shared records",
       [](Kinds& k) {
         // The second record is empty but still gets its key and a zero length, 5200, so the
         // number of entries survives a round trip.
         k.shared = {std::make_shared<Inner>(Inner{"y"}), std::make_shared<Inner>()};
       },
       "52030a01795200"},
      {"enum sign-extended", [](Kinds& k) { k.mode = Kinds::Mode::kMinus; },
       "58feffffffffffffffff01"},
      {"enum set to 0", [](Kinds& k) { k.mode = Kinds::Mode::kZero; }, "5800"},
      {"field 16 takes a two-byte key",
       [](Kinds& k) {
         // Field 16 with wire type 2 gives the key 16 * 8 + 2 = 130, past the 127 that one byte
         // holds, hence 82 01.
         k.bytes = {1, 2};
       },
       "8201020102"},
      {"oneof member set empty", [](Kinds& k) { k.choice = Inner{}; }, "8a0100"},
      {"oneof other member", [](Kinds& k) { k.choice = std::string("z"); }, "9201017a"},
      {"fields in list order, unknown fields last",
       [](Kinds& k) {
         // Members are set in reverse to show that the field list decides the order. The unknown
         // bytes are field 15 with value 10 and still follow field 16, so they are not sorted in
         // by number.
         k.XXX_unrecognized = {0x78, 0x0a};
         k.bytes = {9};
         k.u32 = 1;
         k.text = "a";
       },
       "0a01611801820101"
       "09780a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Kinds k;
    c.set(k);
    EXPECT_EQ(EncodeHex(k), c.hex);
  }
}

}  // namespace
}  // namespace corvex::protowire
