/*
 * Decodes RLP written as hex into many target types and compares both the values and the exact
 * error texts. Dec turns the hex into bytes, runs DecodeBytes and returns the error as text, empty
 * on success, so one comparison covers both outcomes. The records are registered with names of
 * their own, and those names, not the C++ ones, appear in the errors and paths.
 */
#include <gtest/gtest.h>

#include "chain/rlp/rlp.h"
#include "chain/rlp/rlp_test_util.h"

namespace corvex::rlp {
namespace {

using testutil::B;
using testutil::EncHex;
using testutil::Hex;
using testutil::Rep;
using testutil::Text;

struct Two {
  uint64_t A;
  uint64_t B;
};
CORVEX_RLP_RECORD(Two, "rlptest.T", A, B);

// A list of *uint8: each element is an integer of its own, not a byte of a string.
struct PItems {
  std::vector<std::optional<uint8_t>> Items;
};
CORVEX_RLP_RECORD(PItems, "T", Items);
struct WithItems {
  uint64_t N;
  std::vector<std::array<uint8_t, 1>> Raw1;
  std::vector<uint16_t> Items;
};
CORVEX_RLP_RECORD(WithItems, "W", N, Raw1, Items);

struct One {
  uint64_t V;
};
CORVEX_RLP_RECORD(One, "rlptest.One", V);

struct Ptrs {
  std::optional<uint64_t> Opt;
  std::unique_ptr<One> Req;
};
CORVEX_RLP_RECORD(Ptrs, "rlptest.Ptrs", (Opt, "nil"), Req);

template <class T>
std::string Dec(const std::string& hex, T* out) {
  return Text(DecodeBytes(B(hex), out));
}

TEST(Decode, UnsignedIntegers) {
  struct Case {
    std::string in;
    uint64_t want;
    std::string err;
  };
  // 80 is zero and a value below 0x80 is its own single byte, so 00 and 81 05 are refused. 820005
  // has a leading zero inside its two bytes, and 89 announces nine bytes where eight fit. b805
  // uses the long form for a length of 5, which the short form can hold, and b90040 writes the
  // length with a leading zero. 84010203 promises four bytes and brings three.
  const Case cases[] = {
      {"80", 0, ""},
      {"05", 5, ""},
      {"7f", 127, ""},
      {"8180", 128, ""},
      {"820400", 1024, ""},
      {"88ffffffffffffffff", ~uint64_t{0}, ""},
      {"", 0, "EOF"},
      {"00", 0, "rlp: non-canonical integer (leading zero bytes) for uint64"},
      {"8105", 0, "rlp: non-canonical size information for uint64"},
      {"820005", 0, "rlp: non-canonical integer (leading zero bytes) for uint64"},
      {"89" + Rep("01", 9), 0, "rlp: input string too long for uint64"},
      {"c0", 0, "rlp: expected input string or byte for uint64"},
      {"b8050102030405", 0, "rlp: non-canonical size information for uint64"},
      {"b90040", 0, "rlp: non-canonical size information for uint64"},
      {"0506", 5, "rlp: input contains more than one value"},
      {"84010203", 0, "rlp: value size exceeds available input length"},
  };
  for (const Case& c : cases) {
    uint64_t v = 0;
    EXPECT_EQ(Dec(c.in, &v), c.err) << c.in;
    // DecodeBytes stores the value before it looks for leftover input, so 0506 leaves 5 in v along
    // with the error.
    if (c.err.empty() || c.err == "rlp: input contains more than one value") {
      EXPECT_EQ(v, c.want) << c.in;
    }
  }
  uint8_t u8 = 0;
  EXPECT_EQ(Dec("81ff", &u8), "");
  EXPECT_EQ(u8, 255);
  EXPECT_EQ(Dec("820100", &u8), "rlp: input string too long for uint8");
  uint32_t u32 = 0;
  EXPECT_EQ(Dec("84ffffffff", &u32), "");
  EXPECT_EQ(u32, 0xffffffffu);
  EXPECT_EQ(Dec("850100000000", &u32), "rlp: input string too long for uint32");
}

TEST(Decode, ScalarsStringsAndBigIntegers) {
  bool b = false;
  EXPECT_EQ(Dec("01", &b), "");
  EXPECT_TRUE(b);
  EXPECT_EQ(Dec("80", &b), "");
  EXPECT_FALSE(b);
  // This stream error has no typed form, so it passes unchanged and names no type.
  EXPECT_EQ(Dec("02", &b), "rlp: invalid boolean value: 2");
  EXPECT_EQ(Dec("00", &b), "rlp: non-canonical integer (leading zero bytes) for bool");

  std::string s;
  EXPECT_EQ(Dec("83646f67", &s), "");
  EXPECT_EQ(s, "dog");
  EXPECT_EQ(Dec("c0", &s), "rlp: expected input string or byte for string");
  EXPECT_EQ(Dec("8161", &s), "rlp: non-canonical size information for string");

  std::vector<uint8_t> bytes{9, 9};
  EXPECT_EQ(Dec("80", &bytes), "");
  EXPECT_TRUE(bytes.empty());
  // 56 bytes is the first length that needs the long form: b8, then 38 (56).
  EXPECT_EQ(Dec("b838" + Rep("61", 56), &bytes), "");
  EXPECT_EQ(bytes.size(), 56u);

  mpz_class big;
  EXPECT_EQ(Dec("a1010000000000000000000000000000000000000000000000000000000000000000", &big),
            "");
  EXPECT_EQ(big, mpz_class(1) << 256);
  EXPECT_EQ(Dec("80", &big), "");
  EXPECT_EQ(big, 0);
  EXPECT_EQ(Dec("820001", &big), "rlp: non-canonical integer (leading zero bytes) for *big.Int");
  EXPECT_EQ(Dec("c0", &big), "rlp: expected input string or byte for *big.Int");
  std::optional<mpz_class> pbig;
  EXPECT_EQ(Dec("8180", &pbig), "");
  ASSERT_TRUE(pbig);
  EXPECT_EQ(*pbig, 128);
  std::optional<mpz_class> unset;
  // A list is refused before any string is read, so the null target stays null.
  EXPECT_EQ(Dec("c0", &unset), "rlp: expected input string or byte for *big.Int");
  EXPECT_FALSE(unset);
}

TEST(Decode, ByteArrays) {
  std::array<uint8_t, 32> h{};
  EXPECT_EQ(Dec("9f" + Rep("11", 31), &h), "rlp: input string too short for [32]uint8");
  EXPECT_EQ(Dec("a1" + Rep("11", 33), &h), "rlp: input string too long for [32]uint8");
  // A single byte counts as a string of length 1, too short here and too long for the empty array
  // below.
  EXPECT_EQ(Dec("05", &h), "rlp: input string too short for [32]uint8");
  EXPECT_EQ(Dec("c0", &h), "rlp: expected input string or byte for [32]uint8");
  EXPECT_EQ(Dec("a0" + Rep("22", 32), &h), "");
  EXPECT_EQ(h[31], 0x22);

  std::array<uint8_t, 0> zero{};
  EXPECT_EQ(Dec("05", &zero), "rlp: input string too long for [0]uint8");
  EXPECT_EQ(Dec("80", &zero), "");

  std::array<uint8_t, 1> one{};
  EXPECT_EQ(Dec("8105", &one), "rlp: non-canonical size information for [1]uint8");
  EXPECT_EQ(Dec("8180", &one), "");
  EXPECT_EQ(one[0], 0x80);
  // A one-byte array takes the single byte 00 and the next item is read normally.
  std::vector<std::array<uint8_t, 1>> ones;
  EXPECT_EQ(Dec("c3000102", &ones), "");
  ASSERT_EQ(ones.size(), 3u);
  EXPECT_EQ(ones[0][0], 0);
  EXPECT_EQ(ones[2][0], 2);
}

TEST(Decode, RecordsAndLists) {
  Two t{};
  EXPECT_EQ(Dec("c20102", &t), "");
  EXPECT_EQ(t.A, 1u);
  EXPECT_EQ(t.B, 2u);
  // The list ends where field B is due, and that end becomes the too-few error. One item too many,
  // in the next line, is found by ListEnd instead.
  EXPECT_EQ(Dec("c101", &t), "rlp: too few elements for rlptest.T");
  EXPECT_EQ(Dec("c3010203", &t), "rlp: input list has too many elements for rlptest.T");
  EXPECT_EQ(Dec("c1", &t), "rlp: value size exceeds available input length");
  EXPECT_EQ(Dec("80", &t), "rlp: expected input list for rlptest.T");
  EXPECT_EQ(Dec("c2c001", &t),
            "rlp: expected input string or byte for uint64, decoding into (rlptest.T).A");

  std::vector<uint64_t> list;
  EXPECT_EQ(Dec("c1", &list), "rlp: value size exceeds available input length");
  list = {9, 9, 9, 9, 9};
  // Elements are overwritten in place and the vector is then cut to the two that were read, so no
  // old 9 remains.
  EXPECT_EQ(Dec("c20102", &list), "");
  EXPECT_EQ(list, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(Dec("c0", &list), "");
  EXPECT_TRUE(list.empty());
  // Item 2 is the byte 00. A list has no field name, so its index directly follows the type in
  // parentheses.
  EXPECT_EQ(Dec("c3010200", &list),
            "rlp: non-canonical integer (leading zero bytes) for uint64, decoding into "
            "([]uint64)[2]");

  std::array<uint64_t, 3> arr{};
  EXPECT_EQ(Dec("c3010203", &arr), "");
  EXPECT_EQ(arr[2], 3u);
  EXPECT_EQ(Dec("c20102", &arr), "rlp: input list has too few elements for [3]uint64");
  EXPECT_EQ(Dec("c401020304", &arr), "rlp: input list has too many elements for [3]uint64");

}

TEST(Decode, PathOfNestedError) {
  struct Case {
    std::string in, err;
  };
  // W{N uint64, Raw1 [][1]uint8, Items []uint16}
  const Case cases[] = {
      {"c701c0c401020304", ""},
      {"ca01c0c70102830100000304",
       "rlp: input string too long for uint16, decoding into (W).Items[2]"},
      {"c401c180c0", "rlp: input string too short for [1]uint8, decoding into (W).Raw1[0]"},
      {"c3c0c0c0", "rlp: expected input string or byte for uint64, decoding into (W).N"},
  };
  // In the second case N is 1, Raw1 is empty, and item 2 of Items is 83 010000, three bytes for a
  // uint16. In the third, Raw1 holds 80, an empty string for a one-byte array. In the fourth, N
  // meets a list.
  for (const Case& c : cases) {
    WithItems w;
    EXPECT_EQ(Dec(c.in, &w), c.err) << c.in;
  }
  PItems p;
  EXPECT_EQ(Dec("c6c50102820100", &p),
            "rlp: input string too long for uint8, decoding into (T).Items[2]");
  // Nested records and lists: every step shows.
  std::vector<WithItems> ws;
  // The first record is c301c0c0; the second has c0, a list, where the one byte of Raw1[0]
  // belongs.
  EXPECT_EQ(Dec("c8c301c0c0c301c1c0c0", &ws),
            "rlp: expected input string or byte for [1]uint8, decoding into "
            "([]W)[1].Raw1[0]");
}

TEST(Decode, Pointers) {
  Ptrs p;
  // c3 holds 80 for Opt and c101 for Req. With "nil" both empty items, 80 here and c0 below, leave
  // Opt null.
  EXPECT_EQ(Dec("c380c101", &p), "");
  EXPECT_FALSE(p.Opt);
  ASSERT_TRUE(p.Req);
  EXPECT_EQ(p.Req->V, 1u);
  EXPECT_EQ(Dec("c3c0c101", &p), "");
  EXPECT_FALSE(p.Opt);
  EXPECT_EQ(Dec("c305c101", &p), "");
  ASSERT_TRUE(p.Opt);
  EXPECT_EQ(*p.Opt, 5u);
  // Without "nil" a pointer to a record of one field fails on C0, naming the path.
  Ptrs q;
  // Req is decoded into a fresh record, which fails for lack of V and is dropped before it can be
  // stored.
  EXPECT_EQ(Dec("c280c0", &q), "rlp: too few elements for rlptest.One, decoding into (rlptest.Ptrs).Req");
  EXPECT_FALSE(q.Req);  // a failed decode leaves a null pointer null
  // A set pointer is decoded into in place.
  std::unique_ptr<uint64_t> u = std::make_unique<uint64_t>(7);
  uint64_t* before = u.get();
  EXPECT_EQ(Dec("08", &u), "");
  EXPECT_EQ(u.get(), before);
  EXPECT_EQ(*u, 8u);
}

TEST(Decode, Interfaces) {
  Any v;
  // This is [[], [""], "dog"]: lists come out as lists of Any and strings as bytes, so encoding v
  // gives the same bytes back.
  EXPECT_EQ(Dec("c7c0c18083646f67", &v), "");
  ASSERT_TRUE(v.list());
  const auto& l = *v.list();
  ASSERT_EQ(l.size(), 3u);
  ASSERT_TRUE(l[0].list());
  EXPECT_TRUE(l[0].list()->empty());
  ASSERT_TRUE(l[1].list());
  ASSERT_EQ(l[1].list()->size(), 1u);
  ASSERT_TRUE((*l[1].list())[0].bytes());
  EXPECT_TRUE((*l[1].list())[0].bytes()->empty());
  ASSERT_TRUE(l[2].bytes());
  EXPECT_EQ(Hex(*l[2].bytes()), "646f67");
  EXPECT_EQ(EncHex(v), "c7c0c18083646f67");
  EXPECT_EQ(Dec("05", &v), "");
  ASSERT_TRUE(v.bytes());
  EXPECT_EQ(Hex(*v.bytes()), "05");
}

// An own decoding that checks the value it reads.
struct Even {
  uint64_t v = 0;
  Status EncodeRLP(Writer& w) const { return Encode(w, v); }
  Status DecodeRLP(Stream& s) {
    auto r = s.Uint();
    // Returned unchanged: the loop over E takes EOL from here as the end of the list.
    if (!r) return Fail(r.error());
    if (*r % 2) return Fail(Error("odd"));
    v = *r;
    return {};
  }
};
struct Evens {
  std::vector<Even> E;
  std::unique_ptr<Even> P;
};
CORVEX_RLP_RECORD(Evens, "rlptest.Evens", E, (P, "nil"));

TEST(Decode, OwnDecoders) {
  Evens e;
  EXPECT_EQ(Dec("c4c2020404", &e), "");
  ASSERT_EQ(e.E.size(), 2u);
  EXPECT_EQ(e.E[1].v, 4u);
  // A pointer to a type with its own decoding is made and handed to it, even on 80.
  ASSERT_TRUE(e.P);
  EXPECT_EQ(e.P->v, 4u);
  // The first element is 3. The decoder's own error is not a typed one, so no type or path is
  // added.
  EXPECT_EQ(Dec("c3c10302", &e), "odd");
  EXPECT_EQ(EncHex(Evens{{Even{2}}, nullptr}), "c3c10280");
}

TEST(Decode, TargetChecks) {
  std::vector<uint8_t> in = B("05");
  BytesReader r(in);
  Stream s(&r, 0);
  EXPECT_EQ(Text(s.Decode(nullptr)), "rlp: pointer given to Decode must not be nil");
  uint64_t* none = nullptr;
  EXPECT_EQ(Text(s.Decode(none)), "rlp: pointer given to Decode must not be nil");
  int64_t bad = 0;
  // The null check and then the type check come before the stream is read, so the 05 is still
  // there for the last decode.
  EXPECT_EQ(Text(s.Decode(&bad)), "rlp: type int64 is not RLP-serializable");
  uint64_t v = 0;
  EXPECT_EQ(Text(s.Decode(&v)), "");
  EXPECT_EQ(v, 5u);
}

}  // namespace
}  // namespace corvex::rlp
