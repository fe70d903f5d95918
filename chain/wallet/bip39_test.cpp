// The mnemonic codec and the key derivation, against the published list and vectors,
// the bip39 and ethers packages, and a big-integer computation of the reduction.
#include "chain/wallet/bip39.h"

#include <gmpxx.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "chain/common/hex.h"
#include "chain/wallet/key_derivation.h"
#include "chain/wallet/wallet_test_util.h"
#include "platform/testkit/testkit.h"

namespace corvex::wallet {
namespace {

using testutil::kMnemonic12;
using testutil::kMnemonic24;

// Hashes the words, each followed by a line feed, so a changed, missing or moved word alters the
// digest. A word's value is its position in the list, so the order matters as much as the
// spelling.
TEST(Bip39, WordListIsTheStandardOneInOrder) {
  std::string joined;
  for (auto w : EnglishWordList()) joined += std::string(w) + "\n";
  uint8_t h[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(joined.data()), joined.size(), h);
  EXPECT_EQ(common::Bytes2Hex(h),
            "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
  // The lookup is a binary search.
  EXPECT_TRUE(std::is_sorted(EnglishWordList().begin(), EnglishWordList().end()));
}

// Each vector is encoded and the result is fed to IsMnemonicValid, so encoder and acceptance test
// are also checked against each other. All-ones entropy shows the checksum at work: eleven words
// are "zoo", index 2047, while the twelfth joins the last 7 entropy bits with 4 checksum bits and
// comes out as "wrong".
TEST(Bip39, EntropyToWordsMatchesTheReferenceVectors) {
  struct Case {
    std::string entropy, words;
  } cases[] = {
      {"00000000000000000000000000000000", kMnemonic12},
      {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f", kMnemonic24},
      {"ffffffffffffffffffffffffffffffff", "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong"},
      {"9e885d952ad362caeb4efe34a8e91bd2",
       "ozone drill grab fiber curtain grace pudding thank cruise elder eight picnic"},
  };
  for (const auto& c : cases) {
    auto m = EntropyToMnemonic(common::Hex2Bytes(c.entropy));
    ASSERT_TRUE(m) << c.entropy;
    EXPECT_EQ(*m, c.words);
    EXPECT_TRUE(IsMnemonicValid(*m));
  }
  // A length the encoder does not take must give an error instead of words.
  EXPECT_FALSE(EntropyToMnemonic(common::Hex2Bytes("00000000000000000000000000")));
}

// The twelve-word rejects differ from a valid mnemonic in one word, so a failure can be laid to
// the checksum, the list or the letter case. The spacing cases keep the words and change only the
// white space.
TEST(Bip39, AcceptanceFollowsWordCountListAndChecksum) {
  struct Case {
    const char* what;
    std::string text;
    bool valid;
  } cases[] = {
      {"twelve words", kMnemonic12, true},
      {"twenty-four words", kMnemonic24, true},
      {"wrong checksum",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon abandon abandon",
       false},
      {"word outside the list",
       "abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon abandon abandonx about",
       false},
      {"capital letters",
       "Abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon abandon about",
       false},
      {"eleven words",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon about",
       false},
      {"thirteen words", std::string(kMnemonic12) + " abandon", false},
      {"runs of spaces, tabs and line feeds",
       "  abandon\tabandon abandon  abandon abandon abandon\n"
       "abandon abandon abandon abandon abandon about \r\n",
       true},
      {"no-break space between words",
       "abandon\xC2\xA0"
       "abandon abandon abandon abandon abandon "
       "abandon abandon abandon abandon abandon about",
       true},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsMnemonicValid(c.text), c.valid) << c.what;
}

TEST(KeyDerivation, ReductionMatchesBigIntegerArithmetic) {
  const mpz_class n("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", 16);
  // Runs the same 40 bytes through GMP and through ScalarFromSeedPrefix and compares the numbers.
  // The arguments 1, 1, 1, 0 have GMP read single bytes, most significant first, which is the
  // order in which the function takes its input and writes its result.
  auto check = [&](const std::string& what, std::array<uint8_t, 40> b) {
    mpz_class v;
    mpz_import(v.get_mpz_t(), b.size(), 1, 1, 1, 0, b.data());
    mpz_class want = v % (n - 1) + 1;
    auto got = ScalarFromSeedPrefix(b);
    mpz_class g;
    mpz_import(g.get_mpz_t(), got.size(), 1, 1, 1, 0, got.data());
    EXPECT_EQ(g, want) << what;
  };
  std::array<uint8_t, 40> b{};
  check("zero gives 1", b);
  b.fill(0xFF);
  check("all ones", b);
  // b = n - 1 and n - 2 placed in the low 32 bytes: the boundaries of the reduction.
  for (int delta : {1, 2, 0}) {
    // Delta 1 gives n - 1, which reduces to 0 and yields 1; delta 2 gives n - 2, the largest
    // remainder, and yields n - 1; delta 0 gives n, which leaves 1 and yields 2.
    mpz_class v = n - delta;
    b.fill(0);
    size_t count = 0;
    // The export writes no leading zero bytes, but these values have 0xFF on top and so fill
    // exactly the 32 bytes behind the 8 zero ones.
    mpz_export(b.data() + 8, &count, 1, 1, 1, 0, v.get_mpz_t());
    check("n - " + std::to_string(delta), b);
  }
  // A fixed start value makes the sequence the same on every run, so a failing index can be
  // reproduced. The shift skips the low bits, which repeat after short periods in a generator of
  // this kind.
  uint32_t x = 12345;
  for (int i = 0; i < 200; ++i) {
    for (auto& c : b) c = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
    check("pseudo-random " + std::to_string(i), b);
  }
}

// The seed and the key against npm bip39 and ethers, for mnemonics as stored, spacing
// included.
TEST(WalletInterop, SeedAndKeyMatchBip39AndEthers) {
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  // The third text has two spaces after its first word. It splits into the same words as the
  // first, yet its seed differs because the text is hashed as it stands.
  std::vector<std::string> mnemonics = {kMnemonic12, kMnemonic24,
                                        "abandon  abandon abandon abandon abandon abandon abandon "
                                        "abandon abandon abandon abandon about"};
  for (int i = 0; i < 5; ++i) {
    std::array<uint8_t, 16> e;
    // The cast wraps at 256: i = 4, k = 15 gives 148 + 165 = 313, stored as 57.
    for (size_t k = 0; k < e.size(); ++k) e[k] = static_cast<uint8_t>(i * 37 + k * 11);
    mnemonics.push_back(*EntropyToMnemonic(e));
  }
  nlohmann::json tasks = nlohmann::json::array();
  // Two tasks per mnemonic put the seed answer for mnemonic i at 2 * i and the key answer at 2 * i
  // + 1. Answers 1 and 5, compared at the end, are thus the keys of mnemonics 0 and 2.
  for (const auto& m : mnemonics) {
    tasks.push_back({{"op", "seed"}, {"mnemonic", m}});
    tasks.push_back({{"op", "key"}, {"mnemonic", m}});
  }
  auto r = corvex::testkit::RunNode("wallet_oracle.mjs", {}, tasks.dump());
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto answers = nlohmann::json::parse(r.output);
  for (size_t i = 0; i < mnemonics.size(); ++i) {
    SCOPED_TRACE("mnemonic \"" + mnemonics[i] + "\"");
    auto seed = MnemonicToSeed(mnemonics[i], "");
    ASSERT_TRUE(seed);
    EXPECT_EQ(common::Bytes2Hex(*seed), answers[2 * i]["seed"].get<std::string>());
    auto key = KeyFromMnemonic(mnemonics[i]);
    ASSERT_TRUE(key);
    EXPECT_EQ(common::Bytes2Hex(key->ToBytes()), answers[2 * i + 1]["key"].get<std::string>());
    EXPECT_EQ(key->PublicKey().Address().Hex(), answers[2 * i + 1]["address"].get<std::string>());
  }
  // Other spacing, same words: another seed, so another key.
  EXPECT_NE(answers[1]["key"], answers[5]["key"]);
}

// A key file made with the default cost (scrypt N 262144, p 1) opens in ethers with the
// key-file password and holds the wallet key.
TEST(WalletInterop, KeyFileOpensWithEthers) {
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  Wallet::Options options;
  options.cost.N = 1 << 10;  // the wallet's own records; the key file keeps its default
  testutil::WalletRig rig(options);
  ASSERT_TRUE(rig.wallet->SetMnemonic("", kMnemonic24));
  auto file = rig.wallet->KeystoreJson("", "key file pw");
  ASSERT_TRUE(file) << file.error().message();
  auto j = nlohmann::json::parse(*file);
  EXPECT_EQ(j["crypto"]["kdfparams"]["n"], 262144);
  EXPECT_EQ(j["crypto"]["kdfparams"]["p"], 1);
  // The outer braces make an array holding one task object, so the reply is read at index 0.
  nlohmann::json tasks = {{{"op", "keystore"}, {"json", *file}, {"password", "key file pw"}}};
  auto r = corvex::testkit::RunNode("wallet_oracle.mjs", {}, tasks.dump());
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto answer = nlohmann::json::parse(r.output)[0];
  // The address and key that the peer recovers are compared with the wallet's own, so a file that
  // opens but holds another key fails too.
  EXPECT_EQ(answer["address"], rig.wallet->GetAddress().Hex());
  EXPECT_EQ(answer["key"], common::Bytes2Hex(KeyFromMnemonic(kMnemonic24)->ToBytes()));
}

}  // namespace
}  // namespace corvex::wallet
