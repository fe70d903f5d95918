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
using testutil::Text;

// A record that reaches itself through a "nil" pointer.
struct Link {
  uint64_t V;
  std::unique_ptr<Link> Next;
};
CORVEX_RLP_RECORD(Link, "rlptest.Link", V, (Next, "nil"));

TEST(Record, SelfReferenceThroughNilPointer) {
  Link l{1, std::make_unique<Link>(Link{2, nullptr})};
  EXPECT_EQ(EncHex(l), "c401c202c0");
  Link back;
  ASSERT_EQ(Text(DecodeBytes(B("c401c202c0"), &back)), "");
  EXPECT_EQ(back.V, 1u);
  ASSERT_TRUE(back.Next);
  EXPECT_EQ(back.Next->V, 2u);
  EXPECT_FALSE(back.Next->Next);
  // A long chain comes back whole.
  Link head{0, nullptr};
  Link* p = &head;
  for (uint64_t i = 1; i < 100; i++) p = (p->Next = std::make_unique<Link>(Link{i, nullptr})).get();
  auto enc = EncodeToBytes(head);
  ASSERT_TRUE(enc);
  Link got;
  ASSERT_TRUE(DecodeBytes(*enc, &got));
  EXPECT_EQ(Hex(*EncodeToBytes(got)), Hex(*enc));
}

struct Sig : std::array<uint8_t, 65> {};
CORVEX_RLP_NAME(Sig, "crypto.Signature");

// A polymorphic field: each implementation writes itself.
struct Payload : Interface {};
CORVEX_RLP_NAME(Payload, "core.Payload");
struct Transfer : Payload {
  explicit Transfer(uint64_t a = 0) : Amount(a) {}
  uint64_t Amount;
  Status EncodeRLP(Writer& w) const override;
};
CORVEX_RLP_RECORD(Transfer, "core.Transfer", Amount);
Status Transfer::EncodeRLP(Writer& w) const { return EncodeRecord(w, *this); }

struct Vote {
  uint64_t Height;
  std::array<uint8_t, 32> Block;
  std::optional<mpz_class> Stake;
  std::shared_ptr<Payload> Body;
  Any Extra;
  std::string Memo;
  std::vector<Sig> Sigs;

 private:
  int cache_ = 0;  // not declared: not encoded
};
CORVEX_RLP_RECORD(Vote, "core.Vote", Height, Block, (Stake, "nil"), Body, Extra, (Memo, "-"),
                  (Sigs, "nil, tail"));

TEST(Record, ShowcaseWithEveryKindOfField) {
  Vote v;
  v.Height = 100;
  v.Block.fill(0xbb);
  v.Stake = mpz_class("1000000000000000000000");
  v.Body = std::make_shared<Transfer>(7);
  v.Extra = std::vector<Any>{uint64_t{1}, std::string("x")};
  v.Memo = "not encoded";
  Sig s;
  s.fill(0x11);
  v.Sigs = {s, s};
  auto enc = EncodeToBytes(v);
  ASSERT_TRUE(enc) << enc.error().message();
  std::string sig = "b841" + testutil::Rep("11", 65);
  std::string want_content = "64" "a0" + testutil::Rep("bb", 32) + "893635c9adc5dea00000" "c107" "c20178" +
                             sig + sig;
  EXPECT_EQ(Hex(*enc), "f8b7" + want_content);

  // Decoding: the interface with operations cannot be read back by the generic decoder.
  Vote back;
  EXPECT_EQ(Text(DecodeBytes(*enc, &back)), "rlp: type core.Payload is not RLP-serializable");
  // A null interface value is written as the empty list.
  Vote empty{};
  EXPECT_EQ(EncHex(empty), "e580a0" + testutil::Rep("00", 32) + "80c0c0");
}

// The same shape without the interface decodes back completely.
struct Ballot {
  uint64_t Height;
  std::array<uint8_t, 32> Block;
  std::optional<mpz_class> Stake;
  Any Extra;
  std::string Memo;
  std::vector<Sig> Sigs;
};
CORVEX_RLP_RECORD(Ballot, "core.Ballot", Height, Block, (Stake, "nil"), Extra, (Memo, "-"),
                  (Sigs, "nil, tail"));

TEST(Record, RoundTripWithTailAndNil) {
  Ballot b;
  b.Height = 1;
  b.Block.fill(1);
  b.Extra = std::vector<Any>{};
  b.Memo = "dropped";
  Sig s;
  s.fill(2);
  b.Sigs = {s};
  auto enc = EncodeToBytes(b);
  ASSERT_TRUE(enc);
  Ballot got;
  got.Memo = "kept";
  ASSERT_EQ(Text(DecodeBytes(*enc, &got)), "");
  EXPECT_EQ(got.Height, 1u);
  // An optional big integer is read by the big-integer rule, which comes before the
  // pointer rule:
  // "nil" does not apply and 80 gives zero.
  ASSERT_TRUE(got.Stake);
  EXPECT_EQ(*got.Stake, 0);
  EXPECT_EQ(got.Memo, "kept");
  ASSERT_EQ(got.Sigs.size(), 1u);
  EXPECT_EQ(got.Sigs[0], s);
  // "tail" absorbs items added after the known fields, and none at all.
  Ballot none;
  ASSERT_EQ(Text(DecodeBytes(B("e401a0" + testutil::Rep("01", 32) + "80c0"), &none)), "");
  EXPECT_TRUE(none.Sigs.empty());
  EXPECT_EQ(Text(DecodeBytes(B("e501a0" + testutil::Rep("01", 32) + "80c005"), &none)),
            "rlp: input string too short for crypto.Signature, decoding into "
            "(core.Ballot).Sigs[0]");
}

// Declarations written out by hand are checked when first used, with the codec's texts.
struct TailFirst {
  std::vector<uint64_t> A;
  uint64_t B;
};
constexpr auto RlpRecordOf(const TailFirst*) {
  return Record<TailFirst>("rlptest.TailFirst", Field(&TailFirst::A, "A", "tail"),
                           Field(&TailFirst::B, "B"));
}
struct TailNotList {
  uint64_t A;
  uint64_t B;
};
constexpr auto RlpRecordOf(const TailNotList*) {
  return Record<TailNotList>("rlptest.TailNotList", Field(&TailNotList::A, "A"),
                             Field(&TailNotList::B, "B", "tail"));
}
struct Misspelt {
  std::optional<uint64_t> P;
};
constexpr auto RlpRecordOf(const Misspelt*) {
  return Record<Misspelt>("rlptest.Misspelt", Field(&Misspelt::P, "P", "nill"));
}
// The words count in order: a misplaced "tail" before an unknown word is the error, and an
// unknown word before a misplaced "tail" is.
struct TailThenUnknown {
  std::vector<uint64_t> A;
  uint64_t B;
};
constexpr auto RlpRecordOf(const TailThenUnknown*) {
  return Record<TailThenUnknown>("rlptest.TailThenUnknown",
                                 Field(&TailThenUnknown::A, "A", "tail,nill"),
                                 Field(&TailThenUnknown::B, "B"));
}
struct UnknownThenTail {
  std::vector<uint64_t> A;
  uint64_t B;
};
constexpr auto RlpRecordOf(const UnknownThenTail*) {
  return Record<UnknownThenTail>("rlptest.UnknownThenTail",
                                 Field(&UnknownThenTail::A, "A", "nill,tail"),
                                 Field(&UnknownThenTail::B, "B"));
}
// A well-placed "tail" lets the parse go on to the unknown word after it.
struct GoodTailThenUnknown {
  uint64_t A;
  std::vector<uint64_t> B;
};
constexpr auto RlpRecordOf(const GoodTailThenUnknown*) {
  return Record<GoodTailThenUnknown>("rlptest.GoodTailThenUnknown",
                                     Field(&GoodTailThenUnknown::A, "A"),
                                     Field(&GoodTailThenUnknown::B, "B", "tail, nill"));
}
struct Quoted {
  uint64_t P;
};
constexpr auto RlpRecordOf(const Quoted*) {
  return Record<Quoted>("rlptest.Quoted", Field(&Quoted::P, "P", " , - ,\"x\\"));
}
struct Outer {
  uint64_t A;
  std::vector<Misspelt> Inner;
};
CORVEX_RLP_RECORD(Outer, "rlptest.Outer", A, Inner);

TEST(Record, OptionErrorsOnEveryUse) {
  struct Case {
    std::string enc, dec, want;
  };
  TailFirst tf{};
  TailNotList tn{};
  Misspelt ms{};
  Quoted q{};
  Outer o{};
  TailThenUnknown tu{};
  UnknownThenTail ut{};
  GoodTailThenUnknown gt{};
  std::vector<uint8_t> in = B("c20102");
  const Case cases[] = {
      {EncHex(tf), Text(DecodeBytes(in, &tf)),
       "rlp: invalid struct tag \"tail\" for rlptest.TailFirst.A (must be on last field)"},
      {EncHex(tn), Text(DecodeBytes(in, &tn)),
       "rlp: invalid struct tag \"tail\" for rlptest.TailNotList.B (field type is not slice)"},
      {EncHex(ms), Text(DecodeBytes(in, &ms)),
       "rlp: unknown struct tag \"nill\" on rlptest.Misspelt.P"},
      {EncHex(q), Text(DecodeBytes(in, &q)),
       "rlp: unknown struct tag \"\\\"x\\\\\" on rlptest.Quoted.P"},
      {EncHex(tu), Text(DecodeBytes(in, &tu)),
       "rlp: invalid struct tag \"tail\" for rlptest.TailThenUnknown.A (must be on last field)"},
      {EncHex(ut), Text(DecodeBytes(in, &ut)),
       "rlp: unknown struct tag \"nill\" on rlptest.UnknownThenTail.A"},
      {EncHex(gt), Text(DecodeBytes(in, &gt)),
       "rlp: unknown struct tag \"nill\" on rlptest.GoodTailThenUnknown.B"},
      // A bad field type deep inside fails the outer record too.
      {EncHex(o), Text(DecodeBytes(in, &o)),
       "rlp: unknown struct tag \"nill\" on rlptest.Misspelt.P"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.enc, c.want);
    EXPECT_EQ(c.dec, c.want);
  }
  // Again: a failure is not cached as success.
  EXPECT_EQ(EncHex(tf), cases[0].want);
  std::vector<uint8_t> out;
  VectorWriter w(&out);
  EXPECT_EQ(Text(Encode(w, tn)), cases[1].want);
  EXPECT_TRUE(out.empty());
  BytesReader r(in);
  EXPECT_EQ(Text(Decode(r, &ms)), cases[2].want);
}

// A type with an own encoding but no own decoding is usable only when its plain form
// can be decoded; a wrapper over a signed integer cannot.
struct SignedWrap {
  int64_t v;
  Status EncodeRLP(Writer& w) const { return Encode(w, uint64_t(v)); }
};
CORVEX_RLP_NAME(SignedWrap, "rlptest.SignedWrap");

TEST(Record, DecoderIsMadeFirst) {
  EXPECT_EQ(EncHex(SignedWrap{5}), "rlp: type rlptest.SignedWrap is not RLP-serializable");
}

struct FreshA {
  uint32_t X;
  std::vector<std::string> Names;
};
CORVEX_RLP_RECORD(FreshA, "rlptest.FreshA", X, Names);

TEST(Record, TwoThreadsMakeANewTypeOnce) {
  std::barrier start(2);
  std::vector<std::string> out(2);
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < 2; i++) {
      ts.emplace_back([&, i] {
        start.arrive_and_wait();
        out[i] = EncHex(FreshA{uint32_t(i + 1), {"a", "b"}});
      });
    }
  }
  EXPECT_EQ(out[0], "c401c26162");
  EXPECT_EQ(out[1], "c402c26162");
  EXPECT_EQ(detail::TimesMade({typeid(FreshA), 0}), 1);
  EXPECT_EQ(detail::TimesMade({typeid(std::vector<std::string>), 0}), 1);
}

TEST(Record, OptionTextParsing) {
  using detail::ParseOptions;
  EXPECT_EQ(ParseOptions("nil, tail").tags, kTagNil | kTagTail);
  EXPECT_EQ(ParseOptions(" - ").tags, kTagIgnored);
  EXPECT_EQ(ParseOptions(",,nil,").tags, kTagNil);
  EXPECT_EQ(ParseOptions("").tags, 0u);
  EXPECT_TRUE(ParseOptions("nil,Tail").bad);
  EXPECT_EQ(ParseOptions("nil,Tail").bad_word, "Tail");
  static_assert(detail::RecordDeclOk<Vote>());
  static_assert(!detail::RecordDeclOk<TailFirst>());
  static_assert(!detail::RecordDeclOk<TailNotList>());
  static_assert(!detail::RecordDeclOk<Misspelt>());
}

}  // namespace
}  // namespace corvex::rlp
