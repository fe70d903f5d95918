/*
 * Checks the encoder against expected bytes written as hex, or against the error text where
 * encoding must fail. The record types and hand-written encoders declared first are shaped to
 * reach particular branches: ignored and tail fields, null pointers, nested Encode calls,
 * failures. Later tests compare long-string output with separately encoded parts, look at how
 * writer errors travel, and run the shared buffer pool from several threads.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "chain/rlp/rlp.h"
#include "chain/rlp/rlp_test_util.h"

namespace corvex::rlp {
namespace {

using testutil::B;
using testutil::EncHex;
using testutil::Hex;
using testutil::Rep;

// A fixed array of bytes encodes as a byte string, not as a list of numbers, and a null pointer to
// one gives 80.
struct Addr : std::array<uint8_t, 20> {};
struct Hash32 : std::array<uint8_t, 32> {};
CORVEX_RLP_NAME(Hash32, "rlptest.Hash32");

struct Simple {
  uint64_t A;
  std::string B;
};
CORVEX_RLP_RECORD(Simple, "rlptest.Simple", A, B);

// The "-" tag drops B from the output, so the list holds A alone.
struct Skipped {
  uint64_t A;
  std::string B;
};
CORVEX_RLP_RECORD(Skipped, "rlptest.Skipped", A, (B, "-"));

// The "tail" tag writes the elements of Rest straight into the record's list, without a list
// header of their own.
struct Tail {
  uint64_t A;
  std::vector<uint64_t> Rest;
};
CORVEX_RLP_RECORD(Tail, "rlptest.Tail", A, (Rest, "tail"));

struct Empty {};
CORVEX_RLP_RECORD(Empty, "rlptest.Empty");

struct WithSigned {
  uint64_t A;
  int64_t B;
};
// Written out by hand: the macro would refuse the signed field when it compiles.
constexpr auto RlpRecordOf(const WithSigned*) {
  return Record<WithSigned>("rlptest.WithSigned", Field(&WithSigned::A, "A"),
                            Field(&WithSigned::B, "B"));
}

// An own encoding that writes nothing at all.
struct Nothing {
  // Success without output is allowed; the enclosing list then gains no content, so two of these
  // in a vector still give c0.
  Status EncodeRLP(Writer&) const { return {}; }
  Status DecodeRLP(Stream&) { return {}; }
};
// An own encoding that writes two values and nests an Encode into the same buffer.
struct Twice {
  uint64_t v = 0;
  Status EncodeRLP(Writer& w) const {
    // Inside another encoding w is the EncBuf itself, so AsEncBuf makes these calls append to it
    // instead of taking a second buffer from the pool.
    if (auto st = Encode(w, v); !st) return st;
    return Encode(w, std::vector<uint64_t>{v, v});
  }
  Status DecodeRLP(Stream& s) { return s.Decode(&v); }
};
struct Failing {
  Status EncodeRLP(Writer&) const { return Fail(Error("own encoding failed")); }
  Status DecodeRLP(Stream&) { return {}; }
};
const Error kErrWriteFailed("write failed");
// Refuses every write and counts the attempts, which shows both whether output was started and
// whether it went on after an error.
struct BrokenWriter : Writer {
  int writes = 0;
  Status Write(std::span<const uint8_t>) override {
    writes++;
    return Fail(kErrWriteFailed);
  }
};

std::vector<uint8_t> Bytes(size_t n, uint8_t fill = 'a') { return std::vector<uint8_t>(n, fill); }

TEST(Encode, ScalarsAndStrings) {
  struct Case {
    std::string got, want;
  };
  Addr addr;
  // Twenty bytes, 01 to 14 in hex, so the expected header is 0x80 + 20 = 0x94.
  for (int i = 0; i < 20; i++) addr[i] = uint8_t(i + 1);
  // The values sit on both sides of the form changes: 127 is its own encoding but 128 needs a
  // header, and 55 bytes fit the short header b7 while 56 need b8 38. The last big integer is 2 to
  // the power 256, which takes 33 bytes and so starts with a1.
  const Case cases[] = {
      {EncHex(uint64_t{0}), "80"},
      {EncHex(uint64_t{15}), "0f"},
      {EncHex(uint64_t{127}), "7f"},
      {EncHex(uint64_t{128}), "8180"},
      {EncHex(uint64_t{1024}), "820400"},
      {EncHex(~uint64_t{0}), "88ffffffffffffffff"},
      {EncHex(uint8_t{255}), "81ff"},
      {EncHex(uint16_t{0x100}), "820100"},
      {EncHex(uint32_t{0xffffff}), "83ffffff"},
      {EncHex(true), "01"},
      {EncHex(false), "80"},
      {EncHex(std::string()), "80"},
      {EncHex(std::string("dog")), "83646f67"},
      {EncHex(B("00")), "00"},
      {EncHex(B("7f")), "7f"},
      {EncHex(B("80")), "8180"},
      {EncHex(Bytes(55)), "b7" + Rep("61", 55)},
      {EncHex(Bytes(56)), "b838" + Rep("61", 56)},
      {EncHex(Bytes(1024)), "b90400" + Rep("61", 1024)},
      {EncHex(std::string(1024, 'a')), "b90400" + Rep("61", 1024)},
      {EncHex(addr), "94" + Hex(std::vector<uint8_t>(addr.begin(), addr.end()))},
      {EncHex(std::array<uint8_t, 1>{0x05}), "05"},
      {EncHex(std::array<uint8_t, 0>{}), "80"},
      {EncHex(mpz_class(0)), "80"},
      {EncHex(mpz_class(1)), "01"},
      {EncHex(mpz_class(127)), "7f"},
      {EncHex(mpz_class(128)), "8180"},
      {EncHex(mpz_class("102030405060708090a0b0c0d0e0f2", 16)), "8f102030405060708090a0b0c0d0e0f2"},
      {EncHex(mpz_class("10000000000000000000000000000000000000000000000000000000000000000", 16)),
       "a1010000000000000000000000000000000000000000000000000000000000000000"},
      {EncHex(RawValue(B("c3010203"))), "c3010203"},
  };
  // The index is printed on a mismatch, as the table rows have no names.
  for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(cases[i].got, cases[i].want) << i;
}

TEST(Encode, ListsAndRecords) {
  struct Case {
    std::string got, want;
  };
  using Strs = std::vector<std::string>;
  using Nested = std::vector<std::vector<std::vector<uint64_t>>>;
  std::vector<std::string> list56(14, std::string(3, 'x'));  // 14 items of 4 bytes = 56
  // Headers count content bytes, not items: Simple{1, "dog"} is 01 and 83 64 6f 67, five bytes,
  // hence c5. Twice{7} adds 07 and c2 07 07 to its enclosing list, four bytes, hence c4.
  const Case cases[] = {
      {EncHex(std::vector<uint64_t>{}), "c0"},
      {EncHex(Strs{"cat", "dog"}), "c88363617483646f67"},
      {EncHex(Nested{{}, {{}}}), "c3c0c1c0"},
      {EncHex(list56), "f838" + Rep("83787878", 14)},
      {EncHex(std::array<uint64_t, 3>{1, 2, 3}), "c3010203"},
      {EncHex(Simple{1, "dog"}), "c50183646f67"},
      {EncHex(Skipped{1, "dog"}), "c101"},
      {EncHex(Tail{5, {1, 2}}), "c3050102"},
      {EncHex(Tail{5, {}}), "c105"},
      {EncHex(Empty{}), "c0"},
      {EncHex(std::vector<Simple>{{1, "a"}, {2, ""}}), "c6c20161c20280"},
      {EncHex(std::vector<Nothing>{Nothing{}, Nothing{}}), "c0"},
      {EncHex(std::vector<Twice>{Twice{7}}), "c407c20707"},
  };
  for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(cases[i].got, cases[i].want) << i;
}

// Mixes the pointer-like holders with different pointed-to types, because the encoding of a null
// depends on the type behind it.
struct Holder {
  std::unique_ptr<Simple> Rec;
  std::optional<Hash32> Hash;
  std::optional<uint64_t> Num;
  std::shared_ptr<mpz_class> Big;
  std::optional<std::string> Str;
  std::optional<std::vector<uint64_t>> List;
  std::optional<std::array<uint64_t, 2>> Arr;
  // A null outer pointer is written as a null inner one, which in turn is written as the integer
  // zero, 80.
  std::unique_ptr<std::unique_ptr<uint64_t>> PP;
};
CORVEX_RLP_RECORD(Holder, "rlptest.Holder", Rec, Hash, Num, Big, Str, List, Arr, PP);

TEST(Encode, NullPointersByPointedToType) {
  // Eight null fields take one byte each, hence c8: c0 for the record, the list and the non-byte
  // array, 80 for the rest.
  EXPECT_EQ(EncHex(Holder{}), "c8c080808080c0c080");
  // An absent big integer alone, and set pointers write their values.
  EXPECT_EQ(EncHex(std::optional<mpz_class>()), "80");
  Holder h;
  h.Rec = std::make_unique<Simple>(Simple{1, "dog"});
  h.Num = 1024;
  h.Big = std::make_shared<mpz_class>(5);
  h.PP = std::make_unique<std::unique_ptr<uint64_t>>(std::make_unique<uint64_t>(3));
  // The set fields take 6 bytes for Rec, 3 for Num and 1 each for Big and PP; the four nulls add
  // 4, which makes 15 and the header cf.
  EXPECT_EQ(EncHex(h), "cfc50183646f67808204000580c0c003");
}

TEST(Encode, Interfaces) {
  Addr addr;
  for (int i = 0; i < 20; i++) addr[i] = 0xaa;
  // An empty Any is written as an empty list, so the outer list has one byte of content.
  EXPECT_EQ(EncHex(std::vector<Any>{Any()}), "c1c0");
  // The address takes 21 bytes and the integer one, 22 in all, so the header is 0xc0 + 22 = 0xd6.
  EXPECT_EQ(EncHex(std::vector<Any>{addr, uint64_t{1}}), "d694" + Rep("aa", 20) + "01");
  EXPECT_EQ(EncHex(std::vector<Any>{std::vector<Any>{std::string("x")}, Simple{1, "a"}}),
            "c5c178c20161");
  // An interface holding a type the codec cannot write fails when it is written.
  EXPECT_EQ(EncHex(std::vector<Any>{int64_t{1}}), "rlp: type int64 is not RLP-serializable");
}

TEST(Encode, Errors) {
  EXPECT_EQ(EncHex(mpz_class(-1)), "rlp: cannot encode negative *big.Int");
  // The first element is already in the buffer when the second fails; the list is closed and the
  // error is returned in place of the partial bytes.
  EXPECT_EQ(EncHex(std::vector<mpz_class>{1, -1}), "rlp: cannot encode negative *big.Int");
  EXPECT_EQ(EncHex(WithSigned{1, 2}), "rlp: type int64 is not RLP-serializable");
  EXPECT_EQ(EncHex(int32_t{1}), "rlp: type int32 is not RLP-serializable");
  EXPECT_EQ(EncHex(3.5), "rlp: type float64 is not RLP-serializable");
  // The own operation's error comes back unchanged.
  auto r = EncodeToBytes(std::vector<Failing>{Failing{}});
  // Stops here if encoding succeeded, since r.error() below needs a failed result.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "own encoding failed");
  // Nothing of a failed encoding leaks into the next one from the pooled buffer.
  EXPECT_EQ(EncHex(Simple{2, "x"}), "c20278");
}

// Long strings are referenced in place until the output is made; what an own encoding
// writes from a temporary must still come out right.
struct BigTemp {
  size_t n;
  // The vector is gone once this returns, before the output is made. The HookScope that Write
  // holds around this call keeps hooks_ above zero, so the bytes are copied into str_ and not
  // referenced.
  Status EncodeRLP(Writer& w) const { return Encode(w, std::vector<uint8_t>(n, 0x33)); }
  Status DecodeRLP(Stream& s) {
    auto b = s.Bytes();
    if (!b) return Fail(b.error());
    n = b->size();
    return {};
  }
};
struct Mixed {
  std::vector<uint8_t> A;
  std::vector<std::vector<uint8_t>> B;
  BigTemp T;
  std::vector<uint8_t> C;
};
CORVEX_RLP_RECORD(Mixed, "rlptest.Mixed", A, B, T, C);

TEST(Encode, LongStringsAroundListsAndOwnEncodings) {
  // The sizes surround kRefMin (4096): 5000, 4096 and 9000 bytes are referenced, 4095 are copied,
  // and the 6000 of BigTemp are copied despite their length because an own encoding writes them.
  Mixed m{std::vector<uint8_t>(5000, 1),
          {std::vector<uint8_t>(4096, 2), {}, std::vector<uint8_t>(9000, 3)},
          BigTemp{6000},
          std::vector<uint8_t>(4095, 4)};
  auto enc = EncodeToBytes(m);
  ASSERT_TRUE(enc);
  // The same bytes put together from separately encoded parts.
  std::vector<uint8_t> content;
  // A record's content is its fields' encodings back to back, so the parts joined under one list
  // header must equal the whole.
  for (const auto& part : {*EncodeToBytes(m.A), *EncodeToBytes(m.B),
                           *EncodeToBytes(std::vector<uint8_t>(6000, 0x33)), *EncodeToBytes(m.C)})
    content.insert(content.end(), part.begin(), part.end());
  uint8_t head[9];
  // The parts come to 5003 + 13106 + 6003 + 4098 = 28210 bytes, so the header is f9 6e 32.
  size_t hn = detail::puthead(head, 0xc0, 0xf7, content.size());
  std::vector<uint8_t> want(head, head + hn);
  want.insert(want.end(), content.begin(), content.end());
  EXPECT_EQ(Hex(*enc), Hex(want));
  std::vector<uint8_t> out;
  VectorWriter w(&out);
  ASSERT_TRUE(Encode(w, m));
  EXPECT_EQ(out, want);
  // Lists opened right after a long string, and a long string first in a list.
  std::vector<std::vector<std::vector<uint8_t>>> nested{{std::vector<uint8_t>(5000, 7)}, {}};
  Any back;
  ASSERT_TRUE(DecodeBytes(*EncodeToBytes(nested), &back));
  // Going through Any rebuilds the value from the bytes alone, so a misplaced list header would
  // change the structure or fail to decode.
  EXPECT_EQ(Hex(*EncodeToBytes(back)), Hex(*EncodeToBytes(nested)));
  // Three bytes each for the outer list, inner list and string headers, then the 5000 bytes and
  // one c0 for the empty list.
  EXPECT_EQ(EncodeToBytes(nested)->size(), 3u + 3 + 3 + 5000 + 1);
}

TEST(Encode, ToWriter) {
  // The 60 characters make the record's content 1 + 2 + 60 = 63 bytes, past the 55 that a one-byte
  // list header can express.
  Simple s{1, std::string(60, 'z')};
  std::vector<Simple> v{s, s, {}};
  std::vector<uint8_t> out;
  VectorWriter w(&out);
  ASSERT_TRUE(Encode(w, v));
  EXPECT_EQ(Hex(out), EncHex(v));

  BrokenWriter broken;
  // The first piece Emit hands out is the outer list's header, so the writer fails there and its
  // error is returned as is.
  auto st = Encode(broken, v);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), kErrWriteFailed);
  EXPECT_EQ(broken.writes, 1);  // the first failing write ends it

  // An encoding error comes before any write.
  BrokenWriter untouched;
  EXPECT_EQ(Encode(untouched, mpz_class(-5)).error().message(),
            "rlp: cannot encode negative *big.Int");
  EXPECT_EQ(untouched.writes, 0);
}

TEST(Encode, ManyThreadsShareThePool) {
  std::vector<std::jthread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t, &bad] {
      for (uint64_t i = 0; i < 2000; i++) {
        // Lengths run from 0 to 69 and so use both short and long headers; the letter differs per
        // thread, so bytes mixed in from another thread's buffer would show up in the comparison.
        std::vector<Simple> v{{i, std::string(i % 70, char('a' + t))}};
        auto r = EncodeToBytes(v);
        std::vector<Simple> back;
        if (!r || !DecodeBytes(*r, &back) || back.size() != 1 || back[0].A != i ||
            back[0].B != v[0].B)
          bad++;
      }
    });
  }
  // Destroying a jthread joins it, so bad is read only after the workers have finished.
  threads.clear();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace corvex::rlp
