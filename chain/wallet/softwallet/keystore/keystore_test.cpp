/*
 * Checks key files end to end: decrypting stored vectors, the exact written layout, the refusal of
 * edited files, and how the key folder treats names, modes and leftovers. Keys usually start in
 * TestKey, are wrapped by NewKey, go out through EncryptKey or StoreKey and come back through
 * DecryptKey or GetKey, where bytes, address or id are compared. Each test that touches the disk
 * makes its own temporary folder, so the tests share no files and need no order. The tests that
 * write key files use a low scrypt cost, apart from one that runs at full cost.
 */
#include "chain/wallet/softwallet/keystore/keystore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/testkit/testkit.h"

namespace corvex::keystore {
namespace {

namespace fs = std::filesystem;
using corvex::testkit::TempDir;

std::vector<uint8_t> B(const std::string& hex) {
  std::string s = corvex::testkit::FromHex(hex);
  return std::vector<uint8_t>(s.begin(), s.end());
}
std::string Hex(std::span<const uint8_t> b) {
  return corvex::testkit::ToHex(std::string(b.begin(), b.end()));
}
nlohmann::json Vectors(const std::string& name) {
  return nlohmann::json::parse(
      corvex::testkit::ReadFile(corvex::testkit::VectorPath("keystore/" + name)));
}
// A fixed key of 32 equal bytes, so a test can be repeated with the same address. The result is
// dereferenced unchecked, so the fill must give a key that PrivateKeyFromBytes accepts.
crypto::PrivateKey TestKey(uint8_t fill) {
  return *crypto::PrivateKeyFromBytes(std::vector<uint8_t>(32, fill));
}

TEST(Keystore, PublicVectorsDecrypt) {
  for (const char* file : {"basic_tests.json", "generated_low_cost.json"}) {
    const nlohmann::json doc = Vectors(file);
    for (const auto& [name, c] : doc.items()) {
      SCOPED_TRACE(name);
      // A vector may give its password as hex, which lets it hold bytes that JSON text cannot
      // carry. Those bytes go to DecryptKey as they are.
      std::string password = c.contains("password_hex")
                                 ? corvex::testkit::FromHex(c["password_hex"].get<std::string>())
                                 : c["password"].get<std::string>();
      // The vector is parsed and dumped again, which sorts its members by name, so the reader must
      // not depend on the order a writer chose.
      auto key = DecryptKey(c["json"].dump(), password);
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_EQ(Hex(key->PrivateKey.ToBytes()), c["priv"].get<std::string>());
      EXPECT_EQ(key->Address, key->PrivateKey.PublicKey().Address());
      // One added character must fail as ErrDecrypt and not as some other error, because callers
      // use that value to tell a wrong password from a bad file.
      auto wrong = DecryptKey(c["json"].dump(), password + "x");
      ASSERT_FALSE(wrong);
      EXPECT_TRUE(wrong.error().Is(ErrDecrypt));
    }
  }
}

TEST(Keystore, WrittenLayoutIsExact) {
  Key k = NewKey(TestKey(0x46));
  ASSERT_TRUE(k.Id);
  // The high half of byte 6 holds the UUID version: a byte of 0x4a, for example, gives 0x4a >> 4 =
  // 4.
  EXPECT_EQ((*k.Id)[6] >> 4, 4);  // version 4 UUID
  auto json = EncryptKey(k, "pw", 1024, 1);
  ASSERT_TRUE(json);
  // Compact, members in the fixed order.
  std::string want_prefix = "{\"address\":\"" + Hex(k.Address) +
                            "\",\"crypto\":{\"cipher\":\"aes-128-ctr\",\"ciphertext\":\"";
  // Searching backwards from position 0 can only match at the very start, so this is a "starts
  // with" test that never scans the rest of the text.
  EXPECT_EQ(json->rfind(want_prefix, 0), 0u) << *json;
  // ordered_json keeps the members as they stand in the text. The plain json type sorts them, and
  // as the expected lists are themselves alphabetical, it would pass whatever order was written.
  auto j = nlohmann::ordered_json::parse(*json);
  std::vector<std::string> top, crypto, kdf;
  for (auto& [key, v] : j.items()) top.push_back(key);
  for (auto& [key, v] : j["crypto"].items()) crypto.push_back(key);
  for (auto& [key, v] : j["crypto"]["kdfparams"].items()) kdf.push_back(key);
  EXPECT_EQ(top, (std::vector<std::string>{"address", "crypto", "id", "version"}));
  EXPECT_EQ(crypto, (std::vector<std::string>{"cipher", "ciphertext", "cipherparams", "kdf",
                                              "kdfparams", "mac"}));
  EXPECT_EQ(kdf, (std::vector<std::string>{"dklen", "n", "p", "r", "salt"}));
  EXPECT_EQ(j["version"], 3);
  EXPECT_EQ(j["crypto"]["kdfparams"]["dklen"], 32);
  EXPECT_EQ(j["crypto"]["kdfparams"]["r"], 8);
  EXPECT_EQ(j["crypto"]["kdfparams"]["n"], 1024);
  // 32 hex digits and 4 hyphens make 36 characters.
  EXPECT_EQ(j["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(json->find(' '), std::string::npos);
  auto back = DecryptKey(*json, "pw");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Id, k.Id);
  EXPECT_EQ(back->PrivateKey.ToBytes(), k.PrivateKey.ToBytes());

  // A key without an id writes "" and reads back without one.
  Key noid = k;
  noid.Id.reset();
  auto j2 = nlohmann::json::parse(*EncryptKey(noid, "pw", 16, 1));
  EXPECT_EQ(j2["id"], "");
  EXPECT_FALSE(DecryptKey(j2.dump(), "pw")->Id);
}

// Starts from one good file and spoils a single thing per case, so the error seen belongs to that
// edit. Where the text is given it must match exactly; elsewhere a refusal is enough.
TEST(Keystore, RefusedFiles) {
  Key k = NewKey(TestKey(0x11));
  auto base = nlohmann::json::parse(*EncryptKey(k, "pw", 16, 1));
  struct Case {
    std::function<void(nlohmann::json&)> edit;
    std::string want;  // exact text, or empty: any error
  } cases[] = {
      {[](auto& j) { j["version"] = 4; }, "Version 4 not supported"},
      // A version is a whole number, and a missing one reads as 0.
      {[](auto& j) { j["version"] = 3.5; }, "Version 3.5 not supported"},
      {[](auto& j) { j.erase("version"); }, "Version 0 not supported"},
      {[](auto& j) { j["version"] = nullptr; }, "Version 0 not supported"},
      {[](auto& j) { j["version"] = "3"; }, "keystore: \"version\" must be a number"},
      {[](auto& j) { j["crypto"]["cipher"] = "aes-256-gcm"; }, "Cipher not supported: aes-256-gcm"},
      {[](auto& j) { j["crypto"].erase("cipher"); }, "Cipher not supported: "},
      {[](auto& j) { j["crypto"]["kdfparams"]["dklen"] = 16; },
       "keystore: \"dklen\" must be at least 32"},
      {[](auto& j) { j["crypto"]["kdfparams"]["dklen"] = 2048; },
       "keystore: \"dklen\" must be at most 1024"},
      {[](auto& j) { j["crypto"]["kdf"] = "argon2"; }, "Unsupported KDF: argon2"},
      {[](auto& j) {
         // The dklen and salt of the scrypt file stay in place, so the PRF name is the only value
         // here meant to be refused.
         j["crypto"]["kdf"] = "pbkdf2";
         j["crypto"]["kdfparams"]["c"] = 2;
         j["crypto"]["kdfparams"]["prf"] = "hmac-sha512";
       },
       "Unsupported PBKDF2 PRF: hmac-sha512"},
      {[](auto& j) { j["crypto"]["mac"] = "zz"; }, ""},
      {[](auto& j) { j["crypto"]["kdfparams"].erase("salt"); }, ""},
      {[](auto& j) { j["crypto"]["kdfparams"]["n"] = "16"; }, ""},
      {[](auto& j) { j["crypto"]["kdfparams"]["n"] = 15; }, ""},
      {[](auto& j) { j["crypto"]["cipherparams"]["iv"] = "00"; }, ""},
      {[](auto& j) { j.erase("crypto"); }, ""},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps the edits from adding up.
    auto j = base;
    c.edit(j);
    auto r = DecryptKey(j.dump(), "pw");
    ASSERT_FALSE(r) << j.dump();
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  // Malformed JSON gives the parser's own error, with the place but not the text read.
  // (A raw control byte inside the ciphertext: the parser would quote what it read so far.)
  std::string torn = base.dump();
  const std::string ct = base["crypto"]["ciphertext"];
  // The control byte lands after the first 12 hex digits of the ciphertext, so those digits are
  // what the parser has read when it stops. The check below looks for exactly these 12 in the
  // message.
  torn.insert(torn.find(ct) + 12, "\x01");
  auto r = DecryptKey(torn, "pw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("keystore: parse error at line 1, column ", 0), 0u)
      << r.error().message();
  EXPECT_EQ(r.error().message().find(ct.substr(0, 12)), std::string::npos) << r.error().message();
  EXPECT_FALSE(DecryptKey("not json", "pw"));
  // This is valid JSON but an array, so it passes the parser and has to be refused for its shape.
  EXPECT_FALSE(DecryptKey("[1,2]", "pw"));
  // Member names match in any case ("Crypto" as some writers spell it).
  auto upper = base;
  upper["Crypto"] = upper["crypto"];
  upper.erase("crypto");
  EXPECT_TRUE(DecryptKey(upper.dump(), "pw"));
}

TEST(Keystore, FolderStoreAndLookup) {
  TempDir root;
  fs::create_directories(root.path() / "encrypted");
  // The folder exists beforehand with a wider mode, so opening the store has to tighten it from
  // 0755 to 0700 and not just create it.
  fs::permissions(root.path() / "encrypted", fs::perms(0755));
  auto ks = NewKeystoreEncrypted(root.str(), 16, 1);
  ASSERT_TRUE(ks) << ks.error().message();
  struct stat st;
  ASSERT_EQ(stat(ks->KeysDirPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(ks->ListKeyAddresses()->empty());

  Key k = NewKey(TestKey(0x22));
  ASSERT_TRUE(ks->StoreKey(k, "secret"));
  // Dropping the leading "0x" leaves the 40 mixed-case digits that StoreKey uses as the file name.
  std::string eip55 = k.Address.Hex().substr(2);
  EXPECT_TRUE(fs::exists(ks->KeysDirPath() + "/" + eip55));
  struct stat fst;
  ASSERT_EQ(stat((ks->KeysDirPath() + "/" + eip55).c_str(), &fst), 0);
  EXPECT_EQ(fst.st_mode & 0777, 0600u);
  auto got = ks->GetKey(k.Address, "secret");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->PrivateKey.ToBytes(), k.PrivateKey.ToBytes());
  EXPECT_EQ(got->Id, k.Id);
  EXPECT_TRUE(ks->GetKey(k.Address, "other").error().Is(ErrDecrypt));
  // A hidden file beside it counts as an entry; an interrupted write's temporary file does not.
  corvex::testkit::WriteFile(ks->KeysDirPath() + "/.hidden", "x");
  corvex::testkit::WriteFile(ks->KeysDirPath() + "/." + eip55 + ".tmp2846019357", "{");
  // Three files are in the folder and two count: the stored key and ".hidden".
  EXPECT_EQ(ks->ListKeyAddresses()->size(), 2u);
}

// Pins the rule for temporary names: a leading dot, a name that is not empty, ".tmp", then at
// least one digit and nothing but digits. ".a.tmp1" fits; "..tmp1" has an empty name, ".a.tmp" has
// no digits and ".a.tmp1x" ends in a letter.
TEST(Keystore, OnlyAKeyWritesOwnTemporaryNameIsPassedOver) {
  struct Case {
    const char* name;
    bool temporary;
  };
  const Case cases[] = {
      {".dbf557989C5EC3E78344FdAC881295D84380d19a.tmp2846019357", true},
      {".UTC--2016-03-22T12-57-55.920751759Z--7ef5a6135f1fd6a02593eedc869c6d41d934aef8.tmp0", true},
      {".a.tmp1", true},
      {".tmp1", false},
      {"..tmp1", false},
      {".a.tmp", false},
      {".a.tmpx1", false},
      {".a.tmp1x", false},
      {"a.tmp1", false},
      {".hidden", false},
      {"dbf557989C5EC3E78344FdAC881295D84380d19a", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsKeyWriteTemporary(c.name), c.temporary);
  }
}

TEST(Keystore, EveryNameFormIsFoundAndContentIsChecked) {
  Key k = NewKey(TestKey(0x33));
  std::string json = *EncryptKey(k, "pw", 16, 1);
  std::string eip55 = k.Address.Hex().substr(2), lower = eip55, upper = eip55;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Each spelling gets a folder of its own, so GetKey cannot succeed through a file left by
  // another spelling.
  for (const auto& name : {lower, eip55, upper}) {
    TempDir root;
    auto ks = *NewKeystoreEncrypted(root.str(), 16, 1);
    corvex::testkit::WriteFile(ks.KeysDirPath() + "/" + name, json);
    EXPECT_TRUE(ks.GetKey(k.Address, "pw")) << name;
  }
  TempDir root;
  auto ks = *NewKeystoreEncrypted(root.str(), 16, 1);
  EXPECT_FALSE(ks.GetKey(k.Address, "pw"));  // no file at all
  // Another account's key under this address's name: refused.
  Key other = NewKey(TestKey(0x44));
  corvex::testkit::WriteFile(ks.KeysDirPath() + "/" + lower, *EncryptKey(other, "pw", 16, 1));
  auto r = ks.GetKey(k.Address, "pw");
  ASSERT_FALSE(r);
  // Hex gives 40 lower-case digits without "0x", unlike Address.Hex(), and the message uses this
  // plain form for both accounts.
  EXPECT_EQ(r.error().message(), "key content mismatch: have account " + Hex(other.Address) +
                                     ", want " + Hex(k.Address));
  // A wrong "address" member with the right key is accepted: the member is not used.
  auto j = nlohmann::json::parse(json);
  // Only the plain "address" text changes. The account is worked out from the decrypted key, so
  // the file still belongs to k.
  j["address"] = Hex(other.Address);
  corvex::testkit::WriteFile(ks.KeysDirPath() + "/" + lower, j.dump());
  EXPECT_TRUE(ks.GetKey(k.Address, "pw"));
}

// A first start in a tree that does not exist yet: every folder made is 0700, the key
// file 0600, and a folder that existed keeps its mode.
TEST(Keystore, FirstStartMakesEveryFolder0700) {
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.str().c_str(), 0755), 0);
  // With this umask a folder made with the usual 0777 would end up as 0755 (0777 without 022), so
  // 0700 is seen below only if the code asks for it.
  mode_t old = ::umask(022);
  const std::string root = tmp.str() + "/data/key";
  auto ks = NewKeystoreEncrypted(root, 16, 1);
  ASSERT_TRUE(ks) << ks.error().message();
  Key k = NewKey(TestKey(0x66));
  Status stored = ks->StoreKey(k, "pw");
  // The writer's own folder-making: an existing folder is not changed, a new one is 0700.
  ASSERT_EQ(::mkdir((tmp.str() + "/open").c_str(), 0755), 0);
  Status open_dir = WriteKeyFile(tmp.str() + "/open/f", "x");
  Status new_dir = WriteKeyFile(tmp.str() + "/new/sub/f", "x");
  ::umask(old);
  ASSERT_TRUE(stored) << stored.error().message();
  // The parents made on the way are listed too: a mode applied to the last folder alone would fail
  // here.
  for (const char* made : {"/data", "/data/key", "/data/key/encrypted", "/new", "/new/sub"}) {
    SCOPED_TRACE(std::string("folder ") + made);
    EXPECT_EQ(corvex::testkit::FileMode(tmp.str() + made), 0700u);
  }
  EXPECT_EQ(corvex::testkit::FileMode(tmp.str()), 0755u);
  EXPECT_EQ(corvex::testkit::FileMode(ks->KeysDirPath() + "/" + k.Address.Hex().substr(2)), 0600u);
  ASSERT_TRUE(open_dir);
  ASSERT_TRUE(new_dir);
  EXPECT_EQ(corvex::testkit::FileMode(tmp.str() + "/open"), 0755u);
  EXPECT_EQ(corvex::testkit::FileMode(tmp.str() + "/open/f"), 0600u);
  EXPECT_TRUE(ks->GetKey(k.Address, "pw"));
}

// Only regular files count in the lookup: a folder under the lower-case name is passed
// over and the EIP-55 file beside it is read.
TEST(Keystore, GetKeyPassesOverAFolder) {
  TempDir root;
  auto ks = *NewKeystoreEncrypted(root.str(), 16, 1);
  Key k = NewKey(TestKey(0x77));
  std::string eip55 = k.Address.Hex().substr(2), lower = eip55;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  // Were the address free of upper-case letters, both names would be the same and the folder would
  // block the file stored later.
  ASSERT_NE(lower, eip55) << "the test key's address needs letters in upper case";
  fs::create_directory(ks.KeysDirPath() + "/" + lower);
  // On a file system that ignores case, the folder just made also answers to the mixed-case name,
  // so the two entries cannot stand side by side.
  if (fs::exists(ks.KeysDirPath() + "/" + eip55)) GTEST_SKIP() << "names ignore case here";
  auto none = ks.GetKey(k.Address, "pw");
  ASSERT_FALSE(none);
  // With the folder passed over nothing is left to read, so the error is that of a missing file
  // and not of reading a folder.
  EXPECT_NE(none.error().message().find("No such file"), std::string::npos)
      << none.error().message();
  ASSERT_TRUE(ks.StoreKey(k, "pw"));
  auto got = ks.GetKey(k.Address, "pw");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Address, k.Address);
}

// The "encrypted" entry is a symbolic link to a real folder. New refuses it with the same message
// as a wrong mode, so keys are not written to a place outside the root.
TEST(Keystore, FolderThatCannotBe0700IsRefused) {
  TempDir root;
  TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), root.path() / "encrypted");
  auto r = NewKeystoreEncrypted(root.str(), 16, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), root.str() + "/encrypted must have permission set to 0700");
}

TEST(Keystore, FullCostScryptRoundTrip) {
  Key k = NewKey(TestKey(0x55));
  // scrypt needs 128 * N * r bytes, here 128 * 262144 * 8 = 256 MiB, so this also shows that the
  // memory limit in force lets the full cost through.
  auto json = EncryptKey(k, "node password", 262144, 1);
  ASSERT_TRUE(json) << json.error().message();
  auto back = DecryptKey(*json, "node password");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Address, k.Address);
}

// Writers killed at random moments never leave a torn file under the final name.
TEST(Keystore, KilledWriterNeverLeavesATornFile) {
  // The file stays between rounds, so later rounds mostly test replacing an existing file. Killing
  // a process does not lose data the system has already taken, so this covers the rename and not
  // the syncs.
  TempDir dir;
  std::string path = dir.str() + "/key";
  // Both texts have the same length, so a mix of the two is found only by comparing the whole
  // content, as is done below.
  std::string a(20000, 'a'), b(20000, 'b');
  for (int round = 0; round < 20; round++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; i++) {
        // _exit ends the child without running the parent's cleanup, such as removing the
        // temporary folder that both share.
        if (!WriteKeyFile(path, i % 2 ? a : b)) _exit(1);
      }
    }
    // The delay grows from 500 to 13800 microseconds over the 20 rounds, so the kill falls at
    // different points of a write.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + round * 700));
    kill(pid, SIGKILL);
    int status;
    // Waiting makes sure the child is gone before the file is read, and leaves no zombie.
    waitpid(pid, &status, 0);
    // A child killed before its first rename leaves no file, which is a valid outcome.
    if (fs::exists(path)) {
      std::string got = corvex::testkit::ReadFile(path);
      EXPECT_TRUE(got == a || got == b) << "torn file of " << got.size() << " bytes";
    }
  }
}

TEST(Keystore, InteropWithEthers) {
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  Key k = NewKey(TestKey(0x66));
  // The password has a non-ASCII letter, so both sides must turn it into the same bytes before the
  // key derivation or neither file opens.
  auto ours = *EncryptKey(k, "pässword", 1024, 1);
  auto res = corvex::testkit::RunNode("keystore_oracle.mjs", {"decrypt", "pässword"}, ours);
  ASSERT_EQ(res.exit_code, 0) << res.output;
  // The script prints the private key first, as 64 hex digits, with the address somewhere in its
  // output.
  EXPECT_EQ(res.output.substr(0, 64), Hex(k.PrivateKey.ToBytes()));
  EXPECT_NE(res.output.find(k.Address.Hex()), std::string::npos);

  auto theirs = corvex::testkit::RunNode("keystore_oracle.mjs",
                                         {"encrypt", "pässword", std::string(64, '7')});
  ASSERT_EQ(theirs.exit_code, 0) << theirs.output;
  auto key = DecryptKey(theirs.output, "pässword");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(Hex(key->PrivateKey.ToBytes()), std::string(64, '7'));
}

}  // namespace
}  // namespace corvex::keystore
