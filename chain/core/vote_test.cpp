/*
 * Tests how votes, vote sets and commit certificates sign, validate, merge, print and encode.
 * Small builders make unsigned or signed votes from fixed blocks and voters, and the tests send
 * them through the RLP and JSON codecs, mostly comparing the hex of the RLP form because it covers
 * height and signature too. Sets are checked for their identity rule (voter, block, epoch), their
 * sorted order and what they keep when decoding fails. Certificates contain sets, so malformed
 * votes are tried at all three levels.
 */
#include "chain/core/vote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/common/hexutil.h"
#include "chain/crypto/keys/keccak.h"
#include "platform/testkit/testkit.h"

namespace corvex::core {
namespace {

using common::Address;
using common::Hash;
using common::HexToAddress;
using common::HexToHash;
using testkit::BytesToHex;
using testkit::HexToBytes;

const Hash kBlock1 = HexToHash("0x01");
const Hash kBlock2 = HexToHash("0x02");
const Address kVoterA = HexToAddress("0x1111111111111111111111111111111111111111");
const Address kVoterB = HexToAddress("0x2222222222222222222222222222222222222222");
const Address kVoterC = HexToAddress("0x3333333333333333333333333333333333333333");

// Fills only the first and last byte of the 32-byte secret, so the scalar is never zero and each
// value of last gives its own fixed key. Signatures and addresses therefore stay the same from run
// to run.
crypto::PrivateKey VoteTestKey(uint8_t last) {
  std::vector<uint8_t> d(32, 0);
  d[0] = 0x4c;
  d[31] = last;
  auto k = crypto::PrivateKeyFromBytes(d);
  EXPECT_TRUE(k);
  return *k;
}

Vote MakeVote(const Hash& block, uint64_t height, uint64_t epoch, const Address& id) {
  return Vote{block, height, epoch, id, std::nullopt};
}

// The ID is taken from the key before signing because the signed bytes include it; changing the ID
// afterwards makes Validate fail, which the wrong-signer case relies on.
Vote SignedVote(const crypto::PrivateKey& key, const Hash& block, uint64_t height, uint64_t epoch) {
  Vote v = MakeVote(block, height, epoch, key.PublicKey().Address());
  v.Sign(key);
  return v;
}

std::string VoteErr(const Status& st) { return st ? "" : st.error().message(); }

template <typename T>
std::string EncodeHex(const T& v) {
  auto b = rlp::EncodeToBytes(v);
  EXPECT_TRUE(b) << (b ? "" : b.error().message());
  return b ? BytesToHex(*b) : "";
}

// "0x" and the minimal big-endian bytes of v, as an RLP decoder shows an integer item.
std::string MinimalHex(uint64_t v) {
  // Bytes are peeled off the low end and put in front: 0x1234 gives "34", then "1234". Zero never
  // enters the loop and yields "0x", matching RLP, where the integer 0 is the empty string.
  std::string out;
  for (; v != 0; v >>= 8) out = fmt::format("{:02x}", v & 0xff) + out;
  return "0x" + out;
}

// Compact output; invalid UTF-8 is replaced instead of throwing. ordered_json keeps insertion
// order, so comparing the text also checks the order of the fields.
std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- Vote ----

TEST(VoteTest, SignBytesLeaveOutHeightAndSignature) {
  Vote a = MakeVote(kBlock1, 10, 7, kVoterA);
  Vote b = MakeVote(kBlock1, 11, 7, kVoterA);
  b.SetSignature(crypto::Signature(std::vector<uint8_t>(65, 0xab)));

  // [Block, 0x80, Epoch, ID, 0x80]
  const std::string want =
      "f839a0" + std::string(62, '0') + "01" + "80" + "07" + "94" + std::string(40, '1') + "80";
  // The header f8 39 announces 57 payload bytes: 33 for the block, 1 each for the blank height,
  // the epoch and the blank signature, and 21 for the voter.
  EXPECT_EQ(BytesToHex(a.SignBytes()), want);
  EXPECT_EQ(a.SignBytes(), b.SignBytes());
  // Signing does not change the record it reads.
  EXPECT_EQ(b.Height, 11u);
  ASSERT_TRUE(b.Signature);

  // The hash covers the full form, so it tells the two heights apart.
  Vote c = MakeVote(kBlock1, 11, 7, kVoterA);
  // a and c differ only in height, c and b only in the signature, so each inequality shows one
  // field that the hash covers and the signed bytes omit.
  EXPECT_NE(a.Hash(), c.Hash());
  EXPECT_NE(c.Hash(), b.Hash());
  EXPECT_EQ(a.Hash(), MakeVote(kBlock1, 10, 7, kVoterA).Hash());
  auto full = rlp::EncodeToBytes(a);
  ASSERT_TRUE(full);
  EXPECT_EQ(a.Hash(), crypto::Keccak256(*full));
}

// Checks run in the order block, voter, presence of a signature, then recovery of the signer. A
// vote with several faults reports the earliest, as the case with both zero block and zero voter
// shows.
TEST(VoteTest, ValidateReportsTheFirstFailure) {
  crypto::PrivateKey key = VoteTestKey(1);
  crypto::PrivateKey other = VoteTestKey(2);
  const Address signer = key.PublicKey().Address();

  Vote good = SignedVote(key, kBlock1, 5, 3);
  Vote moved = good;
  moved.Height = 999;  // the height is not signed
  Vote other_epoch = good;
  other_epoch.Epoch = 4;
  Vote wrong_signer = SignedVote(other, kBlock1, 5, 3);
  wrong_signer.ID = signer;
  // A present signature of zero bytes must count as unsigned, because decoding RLP turns an absent
  // signature into exactly this form.
  Vote empty_sig = MakeVote(kBlock1, 5, 3, signer);
  empty_sig.SetSignature(crypto::Signature());
  Vote short_sig = MakeVote(kBlock1, 5, 3, signer);
  short_sig.SetSignature(crypto::Signature(std::vector<uint8_t>(64, 1)));
  Vote bad_recovery_id = good;
  // The last of the 65 bytes is the recovery id, after 32 bytes each for r and s. Changing only
  // that byte leaves r and s as signed, so the failure comes from the id alone.
  std::vector<uint8_t> raw = good.Signature->ToBytes();
  raw[64] = 7;
  bad_recovery_id.SetSignature(crypto::Signature(raw));

  struct Case {
    const char* name;
    Vote vote;
    const char* want;  // "" for success
  } cases[] = {
      {"signed", good, ""},
      {"height changed after signing", moved, ""},
      {"zero block", MakeVote(Hash{}, 5, 3, signer), "Block is not specified"},
      {"zero voter", MakeVote(kBlock1, 5, 3, Address{}), "Voter is not specified"},
      {"zero block and voter", MakeVote(Hash{}, 5, 3, Address{}), "Block is not specified"},
      {"no signature", MakeVote(kBlock1, 5, 3, signer), "Vote is not signed"},
      {"zero-byte signature", empty_sig, "Vote is not signed"},
      {"epoch changed after signing", other_epoch, "Signature verification failed"},
      {"signed by another key", wrong_signer, "Signature verification failed"},
      {"64-byte signature", short_sig, "Signature verification failed"},
      {"recovery id 7", bad_recovery_id, "Signature verification failed"},
  };
  for (const Case& c : cases) {
    common::Result r = c.vote.Validate();
    if (*c.want == '\0') {
      EXPECT_TRUE(r.IsOK()) << c.name << ": " << r.Message;
    } else {
      EXPECT_EQ(r.Code, common::kCodeGeneralError) << c.name;
      EXPECT_EQ(r.Message, c.want) << c.name;
    }
  }
}

TEST(VoteTest, SignatureRecoversToTheVoter) {
  crypto::PrivateKey key = VoteTestKey(9);
  // Height is 100 here and 1 in the last check: the signed bytes leave the height out, so both
  // votes must carry the same signature.
  Vote v = SignedVote(key, kBlock2, 100, 12);
  ASSERT_TRUE(v.Signature);
  ASSERT_EQ(v.Signature->ToBytes().size(), 65u);
  auto who = v.Signature->RecoverSignerAddress(v.SignBytes());
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_EQ(*who, key.PublicKey().Address());
  // Signing is deterministic, so a vote signed twice carries the same bytes.
  EXPECT_EQ(SignedVote(key, kBlock2, 1, 12).Signature, v.Signature);
}

TEST(VoteTest, SignatureAndSignBytesAgreeWithEthers) {
  if (!testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  // The epochs cover both ends of the range: 0 encodes as an empty item, 1 << 20 as the three
  // bytes 100000 and the largest uint64 as eight ff bytes.
  std::vector<Vote> votes = {
      SignedVote(VoteTestKey(1), kBlock1, 0, 0), SignedVote(VoteTestKey(2), kBlock2, 77, 1u << 20),
      SignedVote(VoteTestKey(3), HexToHash("0xff" + std::string(62, 'e')), 5, ~uint64_t{0})};
  nlohmann::json req = {{"votes", nlohmann::json::array()}};
  for (const Vote& v : votes) {
    req["votes"].push_back(
        {{"signBytes", BytesToHex(v.SignBytes())}, {"sig", BytesToHex(v.Signature->ToBytes())}});
  }
  auto res = testkit::RunNode("core_votes_oracle.mjs", {}, req.dump());
  ASSERT_EQ(res.exit_code, 0) << res.output;
  auto out = nlohmann::json::parse(res.output);
  ASSERT_EQ(out["votes"].size(), votes.size());
  for (size_t i = 0; i < votes.size(); ++i) {
    const Vote& v = votes[i];
    const auto& got = out["votes"][i];
    EXPECT_EQ(got["signer"], v.ID.Hex()) << i;
    // Items two and five are the blanked height and signature, shown as "0x"; the height 77 of the
    // second vote must not appear.
    std::vector<std::string> want = {v.Block.Hex(), "0x", MinimalHex(v.Epoch), v.ID.MarshalText(),
                                     "0x"};
    EXPECT_EQ(got["items"].get<std::vector<std::string>>(), want) << i;
  }
}

// Runs Sign in a child process, because an unusable key ends the process instead of returning an
// error. The child must exit with code 1 and its stderr must match the pattern.
TEST(VoteTest, SignWithAnUnusableKeyIsFatal) {
  Vote v = MakeVote(kBlock1, 1, 1, kVoterA);
  EXPECT_EXIT(v.Sign(crypto::PrivateKey()), ::testing::ExitedWithCode(1),
              "Failed to sign vote.*error=");
}

TEST(VoteTest, TextAndJSONForms) {
  // An address with letters, so that the two spellings can be told apart: the text form prints
  // them in upper case here, while JSON uses lower case.
  Vote v = MakeVote(kBlock1, 42, 3, HexToAddress("0x52908400098527886e0f7030069857d2e4169ee7"));
  EXPECT_EQ(v.String(),
            "Vote{ID: 0x52908400098527886E0F7030069857D2E4169EE7, block: "
            "0x0000000000000000000000000000000000000000000000000000000000000001,  Epoch: 3}");
  EXPECT_EQ(fmt::format("{}", v), v.String());

  EXPECT_EQ(Dump(v.MarshalJSON()),
            R"({"Block":"0x0000000000000000000000000000000000000000000000000000000000000001",)"
            R"("Height":42,"Epoch":3,"ID":"0x52908400098527886e0f7030069857d2e4169ee7",)"
            R"("Signature":null})");
  v.SetSignature(crypto::Signature({0xde, 0xad}));
  EXPECT_EQ(v.MarshalJSON()["Signature"], "0xdead");

  Vote back;
  ASSERT_EQ(VoteErr(back.UnmarshalJSON(v.MarshalJSON())), "");
  EXPECT_EQ(EncodeHex(back), EncodeHex(v));

  // Field names match regardless of case, as the peers' decoders do.
  Vote folded;
  // A null Epoch and a missing ID are accepted here, unlike a null Block, which the next test
  // refuses.
  ASSERT_EQ(VoteErr(folded.UnmarshalJSON(nlohmann::ordered_json::parse(
                R"({"block":"0x0000000000000000000000000000000000000000000000000000000000000002",)"
                R"("HEIGHT":7,"epoch":null})"))),
            "");
  EXPECT_EQ(folded.Block, kBlock2);
  EXPECT_EQ(folded.Height, 7u);
  EXPECT_FALSE(folded.Signature);
}

TEST(VoteTest, BadJSONIsRefusedAndLeavesTheVote) {
  const char* bad[] = {
      R"([])",
      R"({"Block":"0x01"})",
      R"({"Block":null})",
      R"({"ID":"1111111111111111111111111111111111111111"})",
      R"({"Height":-1})",
      R"({"Height":1.5})",
      R"({"Epoch":"3"})",
      R"({"Signature":"0xzz"})",
      R"({"Signature":5})",
  };
  Vote keep = MakeVote(kBlock1, 8, 9, kVoterA);
  for (const char* text : bad) {
    // Each text gets a fresh copy, so damage from one case cannot cause a failure in the next.
    Vote v = keep;
    EXPECT_FALSE(v.UnmarshalJSON(nlohmann::ordered_json::parse(text))) << text;
    EXPECT_EQ(EncodeHex(v), EncodeHex(keep)) << text;
  }
}

// ---- VoteSet ----

std::vector<std::string> Texts(const VoteSet& vs) {
  // Each vote becomes voter digit/block number/epoch: 1/2/5 is kVoterA on kBlock2 in epoch 5.
  // substr(2, 1) steps over the 0x prefix. The height is left out because it is not part of a
  // vote's identity in a set.
  std::vector<std::string> out;
  for (const Vote& v : vs.Votes())
    out.push_back(fmt::format("{}/{}/{}", v.ID.Hex().substr(2, 1), v.Block[31], v.Epoch));
  return out;
}

TEST(VoteSetTest, AddReplacesOnlyOnTheSameTriple) {
  VoteSet vs;
  EXPECT_TRUE(vs.IsEmpty());
  vs.AddVote(MakeVote(kBlock1, 1, 1, kVoterB));
  vs.AddVote(MakeVote(kBlock1, 1, 1, kVoterB));
  EXPECT_EQ(vs.Size(), 1u);
  vs.AddVote(MakeVote(kBlock1, 9, 1, kVoterB));  // same triple, other height: replaces
  ASSERT_EQ(vs.Size(), 1u);
  EXPECT_EQ(vs.Votes()[0].Height, 9u);
  // From here on each vote differs from the ones before in voter, block or epoch, so each adds an
  // entry: one so far plus four makes five.
  vs.AddVote(MakeVote(kBlock1, 1, 2, kVoterB));  // another epoch
  vs.AddVote(MakeVote(kBlock2, 1, 1, kVoterB));  // another block
  vs.AddVote(MakeVote(kBlock1, 1, 1, kVoterC));
  // kVoterA goes in last but must come out first; within kVoterB the order is by block, then by
  // epoch.
  vs.AddVote(MakeVote(kBlock2, 1, 5, kVoterA));
  EXPECT_EQ(vs.Size(), 5u);
  EXPECT_FALSE(vs.IsEmpty());
  // Sorted by voter first.
  EXPECT_EQ(Texts(vs), (std::vector<std::string>{"1/2/5", "2/1/1", "2/1/2", "2/2/1", "3/1/1"}));
}

TEST(VoteSetTest, CopyMergeAndUniqueLeaveTheirInputs) {
  VoteSet a;
  a.AddVote(MakeVote(kBlock1, 1, 1, kVoterA));
  a.AddVote(MakeVote(kBlock1, 1, 3, kVoterA));
  a.AddVote(MakeVote(kBlock2, 1, 2, kVoterA));
  a.AddVote(MakeVote(kBlock1, 10, 4, kVoterB));
  VoteSet b;
  b.AddVote(MakeVote(kBlock1, 20, 4, kVoterB));  // same triple as in a
  b.AddVote(MakeVote(kBlock2, 1, 1, kVoterC));
  // Snapshots of both inputs, compared at the very end to show that none of the operations in
  // between altered them.
  const std::string a_before = a.String(), b_before = b.String();

  auto copy = a.Copy();
  copy->AddVote(MakeVote(kBlock2, 1, 9, kVoterC));
  EXPECT_EQ(copy->Size(), 5u);
  EXPECT_EQ(a.Size(), 4u);

  // a has four triples and b two, one in common, so the merge has five. Index 3 is the shared
  // 2/1/4, whose height tells which set it came from: 10 in a, 20 in b.
  auto merged = a.Merge(b);
  EXPECT_EQ(Texts(*merged),
            (std::vector<std::string>{"1/1/1", "1/1/3", "1/2/2", "2/1/4", "3/2/1"}));
  EXPECT_EQ(merged->Votes()[3].Height, 20u);  // the other set's vote wins
  EXPECT_EQ(a.Merge(VoteSet())->String(), a_before);

  // Both reductions keep the greatest epoch in a group. Grouped by voter and block, 1/1/1 yields
  // to 1/1/3 and 1/2/2 stays; grouped by voter alone, 1/2/2 yields to 1/1/3 too.
  EXPECT_EQ(Texts(*a.UniqueVoterAndBlock()), (std::vector<std::string>{"1/1/3", "1/2/2", "2/1/4"}));
  EXPECT_EQ(Texts(*a.UniqueVoter()), (std::vector<std::string>{"1/1/3", "2/1/4"}));
  EXPECT_EQ(Texts(*merged->UniqueVoter()), (std::vector<std::string>{"1/1/3", "2/1/4", "3/2/1"}));
  EXPECT_TRUE(VoteSet().UniqueVoter()->IsEmpty());

  // One voter with the greatest epoch on two blocks: one of the two is kept.
  VoteSet tie;
  // Epoch 5 must lose, but which of the two votes at epoch 6 stays is not fixed, so only the size
  // and the epoch are checked.
  tie.AddVote(MakeVote(kBlock1, 1, 6, kVoterA));
  tie.AddVote(MakeVote(kBlock2, 1, 6, kVoterA));
  tie.AddVote(MakeVote(kBlock2, 1, 5, kVoterA));
  auto u = tie.UniqueVoter();
  ASSERT_EQ(u->Size(), 1u);
  EXPECT_EQ(u->Votes()[0].Epoch, 6u);

  EXPECT_EQ(a.String(), a_before);
  EXPECT_EQ(b.String(), b_before);
}

TEST(VoteSetTest, ValidateNamesAnInvalidVote) {
  crypto::PrivateKey key = VoteTestKey(5);
  VoteSet vs;
  vs.AddVote(SignedVote(key, kBlock1, 1, 1));
  vs.AddVote(SignedVote(key, kBlock2, 1, 1));
  EXPECT_TRUE(vs.Validate().IsOK());
  EXPECT_TRUE(VoteSet().Validate().IsOK());

  // The only invalid vote in the set, so the message can name no other. It gives the vote's text,
  // not the reason that the vote's own Validate reports.
  Vote unsigned_vote = MakeVote(kBlock1, 1, 1, kVoterC);
  vs.AddVote(unsigned_vote);
  common::Result r = vs.Validate();
  EXPECT_EQ(r.Code, common::kCodeGeneralError);
  EXPECT_EQ(r.Message, "Contains invalid vote: " + unsigned_vote.String());
}

TEST(VoteSetTest, TextForms) {
  VoteSet vs;
  EXPECT_EQ(vs.String(), "[]");
  EXPECT_EQ(VoteSetString(nullptr), "nil");
  vs.AddVote(MakeVote(kBlock2, 1, 2, kVoterB));
  vs.AddVote(MakeVote(kBlock1, 1, 1, kVoterA));
  // The votes were added in reverse to show that the text follows the sorted order; a space
  // separates them, without commas.
  EXPECT_EQ(vs.String(), "[" + MakeVote(kBlock1, 1, 1, kVoterA).String() + " " +
                             MakeVote(kBlock2, 1, 2, kVoterB).String() + "]");
  EXPECT_EQ(fmt::format("{}", vs), vs.String());
  EXPECT_EQ(VoteSetString(&vs), vs.String());
}

TEST(VoteSetTest, RLPFormAndDecoding) {
  VoteSet empty;
  EXPECT_EQ(EncodeHex(empty), "c0");

  VoteSet vs;
  Vote signed_vote = SignedVote(VoteTestKey(4), kBlock2, 3, 1);
  vs.AddVote(signed_vote);
  vs.AddVote(MakeVote(kBlock1, 1, 1, kVoterA));
  // The list of Votes(), each vote as its own five items.
  std::vector<Vote> list = vs.Votes();
  EXPECT_EQ(EncodeHex(vs), EncodeHex(list));

  auto bytes = rlp::EncodeToBytes(vs);
  ASSERT_TRUE(bytes);
  VoteSet back;
  ASSERT_EQ(VoteErr(rlp::DecodeBytes(*bytes, &back)), "");
  EXPECT_EQ(EncodeHex(back), EncodeHex(vs));
  EXPECT_TRUE(back.Validate().IsError());  // the unsigned vote travels as it is

  // A later vote with the same triple replaces an earlier one; decoding replaces the
  // former contents of the set.
  std::vector<Vote> dup = {MakeVote(kBlock1, 1, 1, kVoterA), MakeVote(kBlock1, 2, 1, kVoterA)};
  // A set cannot hold two votes with one triple, so the duplicate input comes from a vector. The
  // target still holds two votes from before; ending with one of height 2 shows both the
  // replacement and that the later vote wins.
  auto dup_bytes = rlp::EncodeToBytes(dup);
  ASSERT_TRUE(dup_bytes);
  ASSERT_EQ(VoteErr(rlp::DecodeBytes(*dup_bytes, &back)), "");
  ASSERT_EQ(back.Size(), 1u);
  EXPECT_EQ(back.Votes()[0].Height, 2u);
  // An absent signature is written as the empty string and read back as an empty one.
  ASSERT_TRUE(back.Votes()[0].Signature);
  EXPECT_TRUE(back.Votes()[0].Signature->IsEmpty());
}

// The RLP list holding the items given in hex.
std::string VoteList(const std::string& items_hex) {
  // Payloads under 56 bytes get the one-byte header c0 + n. Longer ones get f7 plus the count of
  // length bytes, then the length: a 57-byte vote gives f8 39, and 256 bytes would give f9 01 00.
  size_t n = items_hex.size() / 2;
  if (n < 56) return fmt::format("{:02x}", 0xc0 + n) + items_hex;
  std::string len = MinimalHex(n).substr(2);
  return fmt::format("{:02x}", 0xf7 + len.size() / 2) + len + items_hex;
}

// Malformed votes from peers: each is a decoding error as a vote, inside a set and inside
// a certificate, and a set keeps its former votes.
TEST(VoteSetTest, MalformedVotesAreDecodingErrors) {
  const std::string block = "a0" + std::string(64, '1');
  const std::string id = "94" + std::string(40, '2');
  const std::string hash = "a0" + std::string(64, '5');
  // Integers must be minimal: zero is 80, so 00 is refused, as are 820001 and 8102, where a single
  // byte would do. 89 announces nine bytes, here 2^64, one more than a uint64 can hold.
  struct Case {
    const char* name;
    std::string hex;
  } cases[] = {
      {"empty input", ""},
      {"a string, not a list", "80"},
      {"an empty list", "c0"},
      {"truncated list", "c5c0"},
      {"four items", VoteList(block + "0102" + id)},
      {"six items", VoteList(block + "0102" + id + "8080")},
      {"block of 31 bytes", VoteList("9f" + std::string(62, '1') + "0102" + id + "80")},
      {"block as a list", VoteList("c0" + std::string("0102") + id + "80")},
      {"voter of 21 bytes", VoteList(block + "0102" + "95" + std::string(42, '2') + "80")},
      {"height with a leading zero", VoteList(block + "820001" + "02" + id + "80")},
      {"height 0 written as 00", VoteList(block + "00" + "02" + id + "80")},
      {"height above 64 bits", VoteList(block + "89010000000000000000" + "02" + id + "80")},
      {"epoch in a non-canonical size", VoteList(block + "01" + "8102" + id + "80")},
      {"signature as a list", VoteList(block + "0102" + id + "c0")},
      {"signature longer than the input", VoteList(block + "0102" + id + "b90100")},
  };
  VoteSet former;
  former.AddVote(MakeVote(kBlock1, 1, 1, kVoterA));
  former.AddVote(MakeVote(kBlock2, 1, 1, kVoterB));
  const std::string former_hex = EncodeHex(former);
  const std::string good = VoteList(block + "0102" + id + "80");
  for (const Case& c : cases) {
    Vote v;
    EXPECT_FALSE(rlp::DecodeBytes(HexToBytes(c.hex), &v)) << c.name;
    // Without a second item the list would hold just the good vote and decode correctly, so the
    // empty input is tried on a bare vote only.
    if (c.hex.empty()) continue;
    VoteSet vs = *former.Copy();
    // The good vote stands first, so the list is faulty only from its second item on. The set must
    // still show its former votes and not the part that was readable.
    EXPECT_FALSE(rlp::DecodeBytes(HexToBytes(VoteList(good + c.hex)), &vs)) << c.name;
    EXPECT_EQ(EncodeHex(vs), former_hex) << c.name;
    CommitCertificate cc;
    EXPECT_FALSE(rlp::DecodeBytes(HexToBytes(VoteList(VoteList(c.hex) + hash)), &cc)) << c.name;
  }
  // The well-formed vote decodes in all three places.
  Vote v;
  EXPECT_EQ(VoteErr(rlp::DecodeBytes(HexToBytes(good), &v)), "");
  VoteSet vs;
  EXPECT_EQ(VoteErr(rlp::DecodeBytes(HexToBytes(VoteList(good)), &vs)), "");
  EXPECT_EQ(vs.Size(), 1u);
  CommitCertificate cc;
  EXPECT_EQ(VoteErr(rlp::DecodeBytes(HexToBytes(VoteList(VoteList(good) + hash)), &cc)), "");
}

TEST(VoteSetTest, MalformedSetFramingIsAnError) {
  const std::string good =
      VoteList("a0" + std::string(64, '1') + "0102" + "94" + std::string(40, '2') + "80");
  struct Case {
    const char* name;
    std::string hex;
    bool keeps;  // whether the set keeps its former votes
  } cases[] = {
      {"a vote, not a list of votes", good, true},
      {"a byte in the list", VoteList(good + "01"), true},
      {"declared size beyond the input", "f9ffff" + good, true},
      {"list header cut short", "f9ff", true},
      {"deeply nested lists", std::string(4000, 'c') + "01", true},
      // DecodeBytes refuses what follows the one value only after decoding it, so in these
      // two the set already holds the decoded vote.
      {"second value after the list", VoteList(good) + "c0", false},
      {"a byte after the list", VoteList(good) + "00", false},
  };
  VoteSet former;
  former.AddVote(MakeVote(kBlock1, 1, 1, kVoterA));
  const std::string former_hex = EncodeHex(former);
  for (const Case& c : cases) {
    // A new copy for each case, since the last two cases change the set even though decoding
    // reports an error.
    VoteSet vs = *former.Copy();
    EXPECT_FALSE(rlp::DecodeBytes(HexToBytes(c.hex), &vs)) << c.name;
    if (c.keeps) EXPECT_EQ(EncodeHex(vs), former_hex) << c.name;
  }
}

TEST(VoteSetTest, JSONForm) {
  VoteSet vs;
  EXPECT_EQ(Dump(vs.MarshalJSON()), "[]");
  vs.AddVote(MakeVote(kBlock2, 3, 2, kVoterB));
  Vote signed_vote = SignedVote(VoteTestKey(6), kBlock1, 1, 1);
  vs.AddVote(signed_vote);
  nlohmann::ordered_json j = vs.MarshalJSON();
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 2u);
  std::vector<Vote> order = vs.Votes();
  EXPECT_EQ(Dump(j[0]), Dump(order[0].MarshalJSON()));
  EXPECT_EQ(Dump(j[1]), Dump(order[1].MarshalJSON()));

  VoteSet back;
  ASSERT_EQ(VoteErr(back.UnmarshalJSON(j)), "");
  EXPECT_EQ(EncodeHex(back), EncodeHex(vs));
  // null is accepted and empties a set that held two votes, whereas an object is refused below.
  ASSERT_EQ(VoteErr(back.UnmarshalJSON(nullptr)), "");
  EXPECT_TRUE(back.IsEmpty());

  VoteSet keep = *vs.Copy();
  EXPECT_FALSE(keep.UnmarshalJSON(nlohmann::ordered_json::object()));
  // The first element is a valid vote and the second is not; the unchanged set shows that votes
  // are not stored one by one as they are read.
  EXPECT_FALSE(keep.UnmarshalJSON(nlohmann::ordered_json::parse(R"([{"Height":1},{"Block":3}])")));
  EXPECT_EQ(EncodeHex(keep), EncodeHex(vs));
}

// ---- CommitCertificate ----

TEST(CommitCertificateTest, AbsentSetIsWrittenEmptyAndReadAsASet) {
  CommitCertificate none{nullptr, kBlock1};
  CommitCertificate empty{std::make_shared<VoteSet>(), kBlock1};
  // e2 announces 34 bytes: c0 for the empty set and 33 for the hash. This form has no mark for a
  // missing set, so null and empty encode alike and decoding yields an empty set.
  const std::string want = "e2c0a0" + std::string(62, '0') + "01";
  EXPECT_EQ(EncodeHex(none), want);
  EXPECT_EQ(EncodeHex(empty), want);

  CommitCertificate back;
  ASSERT_EQ(VoteErr(rlp::DecodeBytes(HexToBytes(want), &back)), "");
  ASSERT_TRUE(back.Votes);
  EXPECT_TRUE(back.Votes->IsEmpty());
  EXPECT_EQ(back.BlockHash, kBlock1);
  EXPECT_EQ(EncodeHex(back), want);

  CommitCertificate full{std::make_shared<VoteSet>(), kBlock2};
  full.Votes->AddVote(SignedVote(VoteTestKey(7), kBlock2, 9, 1));
  full.Votes->AddVote(MakeVote(kBlock2, 9, 1, kVoterA));
  auto bytes = rlp::EncodeToBytes(full);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(VoteErr(rlp::DecodeBytes(*bytes, &back)), "");
  EXPECT_EQ(back.Votes->Size(), 2u);
  EXPECT_EQ(EncodeHex(back), BytesToHex(*bytes));

  const std::string hash = "a0" + std::string(64, '5');
  const std::string bad[] = {
      "c0",                                                    // no items
      "c1c0",                                                  // no hash
      "e3c0" + hash + "80",                                    // a third item
      "e2" + hash + "c0",                                      // the items swapped
      "e1c09f" + std::string(62, '5'),                         // a 31-byte hash
      "e2c1" + hash,                                           // a set holding a byte, not a vote
      "e2" + std::string("c0") + "a0" + std::string(62, '5'),  // truncated hash
  };
  for (const std::string& hex : bad) {
    CommitCertificate cc;
    EXPECT_FALSE(rlp::DecodeBytes(HexToBytes(hex), &cc)) << hex;
  }
}

TEST(CommitCertificateTest, CopyTextAndJSON) {
  CommitCertificate cc{std::make_shared<VoteSet>(), kBlock2};
  cc.Votes->AddVote(MakeVote(kBlock2, 4, 1, kVoterA));
  CommitCertificate copy = cc.Copy();
  ASSERT_TRUE(copy.Votes);
  // Copy is deep: a shared VoteSet pointer would let the vote added to the copy show up in cc as
  // well.
  EXPECT_NE(copy.Votes.get(), cc.Votes.get());
  copy.Votes->AddVote(MakeVote(kBlock2, 4, 1, kVoterB));
  EXPECT_EQ(cc.Votes->Size(), 1u);
  EXPECT_EQ(copy.BlockHash, kBlock2);
  EXPECT_FALSE((CommitCertificate{nullptr, kBlock1}.Copy().Votes));

  EXPECT_EQ(cc.String(), "CC{BlockHash: " + kBlock2.Hex() + ", Votes: [" +
                             MakeVote(kBlock2, 4, 1, kVoterA).String() + "]}");
  EXPECT_EQ(CommitCertificate{}.String(),
            "CC{BlockHash: 0x" + std::string(64, '0') + ", Votes: nil}");
  EXPECT_EQ(fmt::format("{}", cc), cc.String());

  EXPECT_EQ(Dump(CommitCertificate{nullptr, kBlock1}.MarshalJSON()),
            R"({"Votes":null,"BlockHash":"0x)" + std::string(63, '0') + R"(1"})");
  nlohmann::ordered_json j = cc.MarshalJSON();
  EXPECT_EQ(Dump(j["Votes"]), Dump(cc.Votes->MarshalJSON()));

  CommitCertificate back;
  ASSERT_EQ(VoteErr(back.UnmarshalJSON(j)), "");
  ASSERT_TRUE(back.Votes);
  EXPECT_EQ(EncodeHex(back), EncodeHex(cc));
  // JSON does keep null apart from an empty set, unlike RLP: reading null drops the set that back
  // held until now.
  ASSERT_EQ(VoteErr(back.UnmarshalJSON(CommitCertificate{nullptr, kBlock1}.MarshalJSON())), "");
  EXPECT_FALSE(back.Votes);
  EXPECT_EQ(back.BlockHash, kBlock1);

  CommitCertificate keep = cc.Copy();
  EXPECT_FALSE(keep.UnmarshalJSON(nlohmann::ordered_json::parse(R"({"BlockHash":"0x12"})")));
  EXPECT_FALSE(keep.UnmarshalJSON(nlohmann::ordered_json::parse(R"({"Votes":{}})")));
  EXPECT_FALSE(keep.UnmarshalJSON(nlohmann::ordered_json::array()));
  EXPECT_EQ(EncodeHex(keep), EncodeHex(cc));
}

}  // namespace
}  // namespace corvex::core
