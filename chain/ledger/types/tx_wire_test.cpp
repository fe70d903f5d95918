// The wire form of the twelve records: type-code bytes, a byte-exact layout, round trips,
// and malformed input as decoding errors.
#include "chain/ledger/types/tx_wire.h"

#include <gtest/gtest.h>

#include <string>

#include "chain/ledger/types/constants.h"
#include "chain/ledger/types/tx_test_util.h"
#include "platform/testkit/testkit.h"

namespace corvex::ledger::types {
namespace {

using testkit::BytesToHex;
using testkit::HexToBytes;
using testutil::SampleTxs;

// Works on hex text: Repeat("11", 20) is 40 digits, or 20 bytes. An n of zero or less gives an
// empty string.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// testutil::SmallRelease, spelt out.
const std::string kSmallReleaseWire =
    "04"
    "df"
    "c28080"
    "da"
    "94" +
    Repeat("11", 20) +
    "c28005"
    "01"
    "80"
    "07";

// How the expected bytes add up: 04 is the type code and df a list of 31 bytes, namely the fee
// c28080 (3), the source (27) and the reserve sequence 07 (1). The source is da, a list of 26
// bytes: 94 and the address (21), coins c28005 (3), sequence 01 and the absent signature as 80.
TEST(TxWire, SpelledOutLayout) {
  auto wire = TxToBytes(testutil::SmallRelease());
  ASSERT_TRUE(wire);
  EXPECT_EQ(BytesToHex(*wire), kSmallReleaseWire);
}

TEST(TxWire, TypeCodeThenBodyForEveryRecord) {
  for (bool signed_ : {false, true}) {
    for (const auto& s : SampleTxs(signed_)) {
      SCOPED_TRACE(s.name + (signed_ ? " signed" : " unsigned"));
      ASSERT_EQ(TxTypeOf(*s.tx), s.code);
      auto wire = TxToBytes(*s.tx);
      ASSERT_TRUE(wire) << wire.error().message();
      // Code 0 is the empty string 80, the others their own single byte; the body's
      // list header follows directly.
      EXPECT_EQ((*wire)[0], s.code == 0 ? 0x80 : s.code);
      // In RLP a first byte of c0 or more marks a list.
      EXPECT_GE((*wire)[1], 0xc0);

      auto back = TxFromBytes(*wire);
      ASSERT_TRUE(back) << back.error().message();
      ASSERT_EQ(TxTypeOf(**back), s.code);
      auto again = TxToBytes(**back);
      ASSERT_TRUE(again);
      // Holds for unsigned records too, since an absent and an empty signature both encode as 80.
      EXPECT_EQ(BytesToHex(*again), BytesToHex(*wire)) << "decode then encode changed bytes";
      // Absent signatures come back present and empty, so only signed records print alike.
      if (signed_) EXPECT_EQ((*back)->String(), s.tx->String());
    }
  }
}

// The wire has just one form, 80, for an absent and for an empty signature, so decoding cannot
// restore the difference and settles on present and empty. Code that asks whether a decoded record
// is signed must use IsEmpty, not has_value.
TEST(TxWire, AbsentSignaturesDecodeAsPresentEmptyOnes) {
  auto wire = TxToBytes(testutil::SmallRelease());
  ASSERT_TRUE(wire);
  auto back = TxFromBytes(*wire);
  ASSERT_TRUE(back);
  const auto& r = static_cast<const ReleaseFundTx&>(**back);
  ASSERT_TRUE(r.Source.Signature.has_value());
  EXPECT_TRUE(r.Source.Signature->IsEmpty());

  // The BLS and holder fields of a V2 deposit likewise.
  DepositStakeTxV2 v2;
  // Only Purpose is set. The points, the holder signature and the rest keep their defaults and
  // must still encode.
  v2.Purpose = core::StakeForSentrix;
  auto w2 = TxToBytes(v2);
  ASSERT_TRUE(w2);
  auto b2 = TxFromBytes(*w2);
  ASSERT_TRUE(b2) << b2.error().message();
  const auto& d = static_cast<const DepositStakeTxV2&>(**b2);
  // The presence test comes first, as dereferencing an unset optional is undefined.
  EXPECT_TRUE(d.BlsPubkey && d.BlsPubkey->IsEmpty());
  EXPECT_TRUE(d.BlsPop && d.BlsPop->IsEmpty());
  EXPECT_TRUE(d.HolderSig && d.HolderSig->IsEmpty());
  // d holds present, empty values where v2 had none, yet both give the same bytes.
  EXPECT_EQ(BytesToHex(*TxToBytes(d)), BytesToHex(*w2));
}

TEST(TxWire, EncodingFailures) {
  // Something that is a Tx but none of the twelve.
  struct Other final : Tx {
    // These stubs only make the class concrete. The record lookup compares typeid, so none of them
    // is called on the way to the error.
    common::Bytes SignBytes(std::string_view) const override { return {}; }
    std::string String() const override { return ""; }
    nlohmann::ordered_json MarshalJSON() const override { return {}; }
    Status UnmarshalJSON(const nlohmann::ordered_json&) override { return {}; }
  };
  Other other;
  EXPECT_FALSE(TxTypeOf(other).has_value());
  // Covers both overloads: the reference one finds no matching record, the pointer one stops at
  // null before dereferencing it.
  for (auto r : {TxToBytes(other), TxToBytes(static_cast<const Tx*>(nullptr))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Unsupported message type");
  }
  SendTx neg;
  // The type is known here, so the failure comes from encoding the body, and its message must
  // reach the caller unchanged.
  neg.Fee = NewCoins(-1, 0);
  auto r = TxToBytes(neg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rlp: cannot encode negative *big.Int");
}

// The tail starts with c0, itself a well-formed empty list, so this shows that decoding stops
// after one body rather than on meeting bad bytes.
TEST(TxWire, TrailingBytesAreIgnored) {
  auto back = TxFromBytes(HexToBytes(kSmallReleaseWire + "c0ffee"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(BytesToHex(*TxToBytes(**back)), kSmallReleaseWire);
}

TEST(TxWire, MalformedInputIsAnError) {
  // Two hex digits are one byte.
  const std::string body = kSmallReleaseWire.substr(2);  // without the type code
  struct Case {
    const char* what;
    std::string hex;
    std::string error;
  };
  // Decoding goes in steps, and the cases follow them: the code is read as a uint16, then looked
  // up, then the body is read. So 82ffff, the two bytes of 65535, parses and fails the lookup,
  // while 83010000 has three bytes and fails earlier. The two overlong bodies share a message
  // because the stream's limit is the smaller of maxTxSize and the input size.
  const Case cases[] = {
      {"empty input", "", "EOF"},
      {"type code only", "04", "EOF"},
      {"unknown type 12", "0c" + body, "Unknown TX type: 12"},
      {"unknown type 65535", "82ffff" + body, "Unknown TX type: 65535"},
      {"type code over 16 bits", "83010000" + body, "rlp: input string too long for uint16"},
      {"type code with a leading zero", "820004" + body,
       "rlp: non-canonical integer (leading zero bytes) for uint16"},
      {"type code 0 written as 00", "00" + body,
       "rlp: non-canonical integer (leading zero bytes) for uint16"},
      {"type code as a list", "c104" + body, "rlp: expected input string or byte for uint16"},
      {"too few fields",
       "04"
       "de"
       "c28080"
       "da"
       "94" +
           Repeat("11", 20) +
           "c28005"
           "01"
           "80",
       "rlp: too few elements for types.ReleaseFundTx"},
      {"too many fields",
       "04"
       "e0"
       "c28080"
       "da"
       "94" +
           Repeat("11", 20) +
           "c28005"
           "01"
           "80"
           "07"
           "07",
       "rlp: input list has too many elements for types.ReleaseFundTx"},
      {"sequence over 64 bits",
       "04"
       "e7"
       "c28080"
       "e2"
       "94" +
           Repeat("11", 20) +
           "c28005"
           "89" +
           Repeat("01", 9) +
           "80"
           "07",
       "rlp: input string too long for uint64, decoding into (types.ReleaseFundTx).Source."
       "Sequence"},
      {"address of 19 bytes",
       "04"
       "de"
       "c28080"
       "d9"
       "93" +
           Repeat("11", 19) +
           "c28005"
           "01"
           "80"
           "07",
       "rlp: input string too short for common.Address, decoding into "
       "(types.ReleaseFundTx).Source.Address"},
      {"body longer than the input",
       "04"
       "f9ffff"
       "00",
       "rlp: value size exceeds available input length"},
      {"body longer than 8 MiB",
       "04"
       "fa"
       "800001" +
           body,
       "rlp: value size exceeds available input length"},
      {"purpose over 8 bits",
       "08"
       "f83a"
       "c28080"
       "da"
       "94" +
           Repeat("11", 20) +
           "c28005"
           "01"
           "80"
           "d8"
           "94" +
           Repeat("22", 20) +
           "c28080"
           "820100",
       "rlp: input string too long for uint8, decoding into (types.DepositStakeTx).Purpose"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = TxFromBytes(HexToBytes(c.hex));
    ASSERT_FALSE(got);
    // Compares the whole text, including the path of the field that failed, so renaming a type or
    // field in those messages breaks this test.
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// The buffer is big enough for the whole item: 1 byte of code, 4 of list header and 8388609 of
// body fit into maxTxSize + 16. The input size therefore cannot be the reason for the refusal,
// which leaves the limit.
TEST(TxWire, DeclaredLengthBeyondTheLimitFailsBeforeReading) {
  // 8 MiB + 1 bytes of body: refused by size alone, whatever the input holds.
  std::vector<uint8_t> big(maxTxSize + 16, 0);
  big[0] = 0x02;
  big[1] = 0xfa;  // list with a 3-byte length: 0x800001
  big[2] = 0x80;
  big[3] = 0x00;
  big[4] = 0x01;
  auto got = TxFromBytes(big);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(rlp::ErrValueTooLarge)) << got.error().message();
}

}  // namespace
}  // namespace corvex::ledger::types
