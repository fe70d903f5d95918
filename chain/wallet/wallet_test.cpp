// The node wallet over a real LevelDB: first use, restarts, passwords, imports, the
// sealed mnemonic record and the records of older wallets, key files and signatures.
#include "chain/wallet/wallet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "chain/crypto/keys/keccak.h"
#include "chain/log/log_capture_test_util.h"
#include "chain/wallet/bip39.h"
#include "chain/wallet/key_derivation.h"
#include "chain/wallet/password_verifier.h"
#include "chain/wallet/softwallet/keystore/keystore.h"
#include "chain/wallet/wallet_test_util.h"

namespace corvex::wallet {
namespace {

using testutil::kMnemonic12;
using testutil::kMnemonic24;
using testutil::WalletRig;

// The expected address, derived straight from the phrase without a wallet or store, so the tests
// compare the wallet with an independent calculation. The derivation result is dereferenced
// unchecked: pass only phrases that derive a key.
common::Address AddressOf(const std::string& m) {
  return KeyFromMnemonic(m)->PublicKey().Address();
}

// Order matters in the opening lines: HasMnemonic must be asked before GetAddress, because
// GetAddress is what creates the record.
TEST(Wallet, FirstUseCreatesOneAccountThatSurvivesRestarts) {
  WalletRig rig;
  EXPECT_FALSE(rig.wallet->HasMnemonic());
  common::Address a = rig.wallet->GetAddress();
  EXPECT_TRUE(rig.wallet->HasMnemonic());
  EXPECT_EQ(rig.wallet->GetAddress(), a);
  std::string text = rig.wallet->GetAddressStr();
  EXPECT_EQ(text, a.MarshalText());
  // "0x" takes 2 characters and the 20 address bytes take 40 hex digits, which makes 42.
  EXPECT_EQ(text.size(), 42u);
  EXPECT_TRUE(std::none_of(text.begin(), text.end(), ::isupper)) << text;

  auto m = rig.wallet->GetMnemonic("");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(IsMnemonicValid(*m));
  // Single spaces separate the words, so 12 words give 11 spaces.
  EXPECT_EQ(std::count(m->begin(), m->end(), ' '), 11) << "12 words";
  // Ties the two getters together: the phrase handed out must derive the very address reported
  // before it was read.
  EXPECT_EQ(AddressOf(*m), a);

  rig.Reopen();
  EXPECT_EQ(rig.wallet->GetAddress(), a);
  EXPECT_EQ(*rig.wallet->GetMnemonic(""), *m);
}

// Looks at the raw store bytes, since the wallet's own getters would return the same answers
// whether or not the record was sealed.
TEST(Wallet, MnemonicIsStoredSealedWithTheAddressReadable) {
  WalletRig rig;
  // The import happens under the empty password, so the SetPassword that follows has to re-seal an
  // existing phrase and not just write a verifier.
  ASSERT_TRUE(rig.wallet->SetMnemonic("", kMnemonic12));
  ASSERT_TRUE(rig.wallet->SetPassword("", "pw"));
  auto rec = rig.Raw(kMnemonicKey);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->find("abandon"), std::string::npos) << *rec;
  EXPECT_NE(rec->find(AddressOf(kMnemonic12).MarshalText()), std::string::npos) << *rec;
  auto pw = rig.Raw(kPasswordKey);
  ASSERT_TRUE(pw);
  EXPECT_TRUE(IsVerifier(*pw)) << *pw;
  EXPECT_EQ(pw->find("pw$"), std::string::npos);
  // The address needs no password; the mnemonic does.
  rig.Reopen();
  EXPECT_EQ(rig.wallet->GetAddress(), AddressOf(kMnemonic12));
  EXPECT_EQ(*rig.wallet->GetMnemonic("pw"), kMnemonic12);
}

TEST(Wallet, PasswordChangesAndWrongPasswordsLeaveTheRecordsAsTheyWere) {
  WalletRig rig;
  EXPECT_TRUE(rig.wallet->CheckPassword(""));
  EXPECT_FALSE(rig.wallet->CheckPassword("x"));
  ASSERT_TRUE(rig.wallet->SetPassword("", "first"));
  common::Address a = rig.wallet->GetAddress();
  EXPECT_FALSE(rig.wallet->CheckPassword(""));
  EXPECT_TRUE(rig.wallet->CheckPassword("first"));

  // Raw copies taken once the password is "first"; every refused call below must leave both
  // records byte for byte equal to them.
  auto mBefore = rig.Raw(kMnemonicKey), pwBefore = rig.Raw(kPasswordKey);
  const std::vector<uint8_t> msg = {1, 2, 3};
  struct Case {
    const char* what;
    // Calls with a value type drop it through map, so that all the operations fit one Status
    // signature and share the checks in the loop.
    std::function<Status()> call;
    const Error* want;
  } cases[] = {
      {"change with the wrong old password",
       [&]() { return rig.wallet->SetPassword("wrong", "second"); }, &ErrOldPasswordIncorrect},
      {"change from the empty password", [&]() { return rig.wallet->SetPassword("", "second"); },
       &ErrOldPasswordIncorrect},
      {"export", [&]() -> Status { return rig.wallet->GetMnemonic("wrong").map([](auto&&) {}); },
       &ErrPasswordMismatch},
      {"import", [&]() { return rig.wallet->SetMnemonic("wrong", kMnemonic24); },
       &ErrPasswordMismatch},
      {"sign", [&]() -> Status { return rig.wallet->Sign("wrong", msg).map([](auto&&) {}); },
       &ErrPasswordMismatch},
      {"key file",
       [&]() -> Status { return rig.wallet->KeystoreJson("wrong", "k").map([](auto&&) {}); },
       &ErrPasswordMismatch},
  };
  // The cases share one wallet, so a refused call that wrote anything would fail its own
  // comparison against the copies.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Status st = c.call();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(*c.want)) << st.error().message();
    EXPECT_EQ(rig.Raw(kMnemonicKey), mBefore);
    EXPECT_EQ(rig.Raw(kPasswordKey), pwBefore);
  }

  ASSERT_TRUE(rig.wallet->SetPassword("first", "second"));
  EXPECT_FALSE(rig.wallet->CheckPassword("first"));
  EXPECT_TRUE(rig.wallet->CheckPassword("second"));
  EXPECT_FALSE(rig.wallet->GetMnemonic("first"));
  EXPECT_TRUE(rig.wallet->GetMnemonic("second"));
  EXPECT_EQ(rig.wallet->GetAddress(), a);
  EXPECT_NE(rig.Raw(kMnemonicKey), mBefore) << "re-sealed under the new password";
  // The empty password is a valid new password too, and returning to it must keep the account.
  ASSERT_TRUE(rig.wallet->SetPassword("second", ""));
  EXPECT_TRUE(rig.wallet->CheckPassword(""));
  EXPECT_EQ(rig.wallet->GetAddress(), a);
}

TEST(Wallet, ImportReplacesTheKeyAtOnceAndRefusesInvalidText) {
  WalletRig rig;
  common::Address first = rig.wallet->GetAddress();
  // Twelve real list words that fail only on the checksum. "abandon" is word 0, so the phrase
  // encodes 128 zero bits and checksum 0, while the SHA-256 of 16 zero bytes starts with the four
  // bits 0011; the matching last word would be number 3, "about".
  const std::string badChecksum =
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "abandon";
  // The password passed is the right one, so the refusal can only come from the text: a bad
  // checksum, an unknown word in a phrase that is also too short, and no text at all.
  for (const std::string& bad : {badChecksum, std::string("abandon nosuchword"), std::string()}) {
    auto st = rig.wallet->SetMnemonic("", bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Invalid mnemonic");
    EXPECT_EQ(rig.wallet->GetAddress(), first);
  }
  ASSERT_TRUE(rig.wallet->SetMnemonic("", kMnemonic24));
  EXPECT_EQ(rig.wallet->GetAddress(), AddressOf(kMnemonic24));
  // Stored exactly as given: other spacing is another key.
  const std::string spaced = std::string("  ") + kMnemonic24;
  // The decoder accepts the leading spaces, but BIP-39 stretches the phrase text itself into the
  // seed, so two extra spaces lead to another key. Trimming the text on import would silently
  // change the account.
  ASSERT_TRUE(rig.wallet->SetMnemonic("", spaced));
  EXPECT_EQ(*rig.wallet->GetMnemonic(""), spaced);
  EXPECT_NE(rig.wallet->GetAddress(), AddressOf(kMnemonic24));
  EXPECT_EQ(rig.wallet->GetAddress(), AddressOf(spaced));
}

TEST(Wallet, OlderPlainRecordsAreReadAndSealedOnce) {
  struct Case {
    const char* what;
    // An absent record and a plain-text one take different paths: the first stands for the empty
    // password, the second is compared as text and then replaced.
    std::optional<std::string> password;  // plain-text record; none: no record
    bool sealedByGetAddress;
  } cases[] = {
      {"no password record", std::nullopt, true},
      {"plain-text password", "old secret", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WalletRig rig;
    // Written behind the wallet's back after it was built, which works because the records are
    // read on each call and not kept from construction.
    rig.PutRaw(kMnemonicKey, kMnemonic12);
    if (c.password) rig.PutRaw(kPasswordKey, *c.password);
    std::string pw = c.password.value_or("");
    EXPECT_TRUE(rig.wallet->CheckPassword(pw));
    EXPECT_FALSE(rig.wallet->CheckPassword(pw + "x"));
    EXPECT_EQ(rig.wallet->GetAddress(), AddressOf(kMnemonic12));
    auto rec = rig.Raw(kMnemonicKey);
    EXPECT_EQ(rec->find("abandon"), std::string::npos) << "still plain: " << *rec;
    // Holds for the first case as well: sealing under the empty password writes a verifier where
    // no password record existed.
    EXPECT_TRUE(IsVerifier(*rig.Raw(kPasswordKey))) << "the plain password stays";
    EXPECT_EQ(*rig.wallet->GetMnemonic(pw), kMnemonic12);
    rig.Reopen();
    EXPECT_EQ(rig.wallet->GetAddress(), AddressOf(kMnemonic12));
    EXPECT_TRUE(rig.wallet->CheckPassword(pw));
  }
}

// Here the address can be read from the plain phrase, but a verifier cannot give back the password
// needed for sealing. The record therefore stays plain through GetAddress and a wrong guess, and
// changes only once "pw" is proven.
TEST(Wallet, PlainMnemonicBesideAVerifierIsSealedWhenThePasswordIsProven) {
  WalletRig rig;
  auto verifier = MakeVerifier("pw", rig.options.cost, SystemRandom());
  rig.PutRaw(kPasswordKey, *verifier);
  rig.PutRaw(kMnemonicKey, kMnemonic12);
  EXPECT_EQ(rig.wallet->GetAddress(), AddressOf(kMnemonic12));
  EXPECT_EQ(*rig.Raw(kMnemonicKey), kMnemonic12) << "cannot be sealed without the password";
  EXPECT_FALSE(rig.wallet->CheckPassword("other"));
  EXPECT_EQ(*rig.Raw(kMnemonicKey), kMnemonic12);
  EXPECT_TRUE(rig.wallet->CheckPassword("pw"));
  EXPECT_EQ(rig.Raw(kMnemonicKey)->find("abandon"), std::string::npos);
  EXPECT_EQ(*rig.wallet->GetMnemonic("pw"), kMnemonic12);
}

TEST(Wallet, KeyFilesAreFreshEachTimeAndHoldTheWalletKey) {
  WalletRig rig;
  ASSERT_TRUE(rig.wallet->SetMnemonic("", kMnemonic12));
  ASSERT_TRUE(rig.wallet->SetPassword("", "wallet pw"));
  auto a = rig.wallet->KeystoreJson("wallet pw", "file pw");
  auto b = rig.wallet->KeystoreJson("wallet pw", "file pw");
  ASSERT_TRUE(a && b);
  auto ja = nlohmann::json::parse(*a), jb = nlohmann::json::parse(*b);
  // Both files come from the same key and passwords, so only fresh randomness can set them apart.
  // A repeated salt and IV would encrypt under the same key stream.
  EXPECT_NE(ja["id"], jb["id"]);
  EXPECT_NE(ja["crypto"]["kdfparams"]["salt"], jb["crypto"]["kdfparams"]["salt"]);
  EXPECT_NE(ja["crypto"]["cipherparams"]["iv"], jb["crypto"]["cipherparams"]["iv"]);
  auto want = KeyFromMnemonic(kMnemonic12);
  for (const auto* file : {&*a, &*b}) {
    auto k = keystore::DecryptKey(*file, "file pw");
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(k->PrivateKey.ToBytes(), want->ToBytes());
    EXPECT_FALSE(keystore::DecryptKey(*file, "wallet pw")) << "the wallet password plays no part";
  }
}

TEST(Wallet, SignaturesRecoverToTheWalletAddress) {
  WalletRig rig;
  const std::vector<uint8_t> msg = {'h', 'i'};
  // No address was asked for first, so Sign itself has to create the mnemonic under the empty
  // password.
  auto sig = rig.wallet->Sign("", msg);
  ASSERT_TRUE(sig);
  // 32 bytes each for r and s and one recovery byte. That last byte lets Verify work from an
  // address, with no public key supplied.
  EXPECT_EQ(sig->ToBytes().size(), 65u);
  EXPECT_TRUE(sig->Verify(msg, rig.wallet->GetAddress()));
}

TEST(Wallet, ConcurrentFirstUsesMakeOneMnemonic) {
  for (int round = 0; round < 5; ++round) {
    // A new store each round, because only the first use can race.
    WalletRig rig;
    std::vector<common::Address> seen(8);
    {
      // The jthreads join when this block ends, so seen is read only after every thread has
      // finished writing.
      std::vector<std::jthread> threads;
      for (size_t i = 0; i < seen.size(); ++i) {
        // i is captured by value and each thread writes its own slot of a vector that is never
        // resized, so the slots need no lock.
        threads.emplace_back([&, i] { seen[i] = rig.wallet->GetAddress(); });
      }
    }
    std::set<common::Address> distinct(seen.begin(), seen.end());
    EXPECT_EQ(distinct.size(), 1u) << "round " << round;
    // The stored account must be the one the callers were given, not one written over it later.
    EXPECT_EQ(rig.wallet->GetAddress(), seen[0]);
  }
}

TEST(Wallet, DamagedRecordIsFatalAndNeverReplaced) {
  auto options = testutil::CheapOptions();
  // The fatal handler must not return. Throwing meets that rule and lets the test go on, where the
  // default would end the process.
  options.fatal = [](const std::string& msg) { throw std::runtime_error(msg); };
  WalletRig rig(options);
  // A record cut off in the middle is present but unreadable. Treating it as absent would create a
  // new mnemonic over it and lose the account for good.
  rig.PutRaw(kMnemonicKey, "{\"version\":1,\"address\":");
  EXPECT_THROW(rig.wallet->GetAddress(), std::runtime_error);
  EXPECT_THROW((void)rig.wallet->GetMnemonic(""), std::runtime_error);
  EXPECT_EQ(*rig.Raw(kMnemonicKey), "{\"version\":1,\"address\":");
}

TEST(Wallet, NoSecretReachesALogLine) {
  // Installed before the wallet is built, so lines logged during construction are searched too.
  log::LogCapture capture(*log::StandardLogger());
  WalletRig rig;
  rig.PutRaw(kPasswordKey, *MakeVerifier("hunter2", rig.options.cost, SystemRandom()));
  (void)rig.wallet->GetAddress();  // logs that the new mnemonic waits to be sealed
  (void)rig.wallet->CheckPassword("hunter2");
  (void)rig.wallet->SetPassword("hunter2", "correct horse");
  (void)rig.wallet->KeystoreJson("correct horse", "file secret");
  // Read before the import below replaces it; afterwards the generated phrase could no longer be
  // fetched for the search.
  std::string made = *rig.wallet->GetMnemonic("correct horse");
  (void)rig.wallet->SetMnemonic("correct horse", kMnemonic24);
  (void)rig.wallet->SetMnemonic("wrong", kMnemonic12);
  std::string lines = capture.Contents();
  // Proves that the capture works: with nothing captured, every search below would pass without
  // testing anything.
  EXPECT_NE(lines.find("unsealed"), std::string::npos) << "the warning was expected: " << lines;
  // Besides the whole phrase, its first two words are searched for, to catch a partly logged one:
  // the inner find gives the first space, the outer one the second, so "a b c" yields "a b". One
  // word alone might occur in an ordinary message.
  for (const std::string& secret :
       {made, made.substr(0, made.find(' ', made.find(' ') + 1)), std::string("abandon"),
        std::string("legal winner"), std::string("hunter2"), std::string("correct horse"),
        std::string("file secret")}) {
    EXPECT_EQ(lines.find(secret), std::string::npos) << secret << " in: " << lines;
  }
}

}  // namespace
}  // namespace corvex::wallet
