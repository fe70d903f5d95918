// Differential tests against the independent JavaScript packages pinned in tests/interop:
// @libp2p/crypto, @libp2p/peer-id, @libp2p/peer-record and @multiformats/multiaddr.
#include <gtest/gtest.h>

#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/libp2p/multiaddr.h"
#include "platform/libp2p/multiaddr_cases_test.h"
#include "platform/libp2p/peer_id.h"
#include "platform/libp2p/peer_record.h"
#include "platform/testkit/testkit.h"

namespace corvex::libp2p {
namespace {

using corvex::testkit::FromHex;
using corvex::testkit::ToHex;
using nlohmann::json;

// Feeds the same inputs to this library and to Node scripts, then compares the two sides as hex or
// text. Each test gets its batch from one script run: RunOracle passes the input on, and parses
// one JSON value from each non-empty output line. Where a test supplies the input, also one JSON
// value per line, replies are paired with it by index, so the script has to answer in order.
// RecordFor and ExpectRecordOpens are the two halves of the peer record check and have to agree on
// the sequence number and addresses. The tests skip themselves when HaveInterop() is false.
std::string InteropHex(const std::vector<uint8_t>& b) { return ToHex(std::string(b.begin(), b.end())); }
std::vector<uint8_t> Unhex(const std::string& h) {
  std::string s = FromHex(h);
  return {s.begin(), s.end()};
}

// A non-zero exit is recorded with EXPECT because gtest's ASSERT macros cannot return from a
// non-void function. Parsing therefore goes on after a failed run, and callers must check the
// number of replies before indexing into them.
std::vector<json> RunOracle(const std::string& script, const std::vector<std::string>& args,
                            const std::string& input) {
  auto r = corvex::testkit::RunNode(script, args, input);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  std::vector<json> out;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    // Blank lines do not count as replies. Anything else must be a complete JSON value, since
    // json::parse throws on malformed text.
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

// The addresses both sides put in their peer records.
const char* const kRecordAddrs[] = {"/ip4/127.0.0.1/tcp/4001", "/ip6/::1/tcp/4002",
                                    "/dns4/localhost/tcp/4003"};

// The peer id comes from the same key that the caller then seals with. The 42 is repeated in
// ExpectRecordOpens, so change both together.
PeerRecord RecordFor(const crypto::PrivateKey& k) {
  PeerRecord r;
  r.peer_id = PeerId::FromPublicKey(k.public_key());
  r.seq = 42;
  // The parse result is dereferenced directly, so every entry of kRecordAddrs must be valid. Each
  // must also be in the form ToString() prints, because ExpectRecordOpens compares against the
  // same text.
  for (const char* a : kRecordAddrs) r.addresses.push_back(*Multiaddr::Parse(a));
  return r;
}

// A failed ASSERT here leaves only this helper; the calling test's loop carries on with its next
// key.
void ExpectRecordOpens(const std::string& env_hex, const PeerId& id) {
  auto rec = PeerRecord::Open(Unhex(env_hex));
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->peer_id, id);
  EXPECT_EQ(rec->seq, 42u);
  // Checked before the loop so that the index stays inside kRecordAddrs.
  ASSERT_EQ(rec->addresses.size(), std::size(kRecordAddrs));
  for (size_t i = 0; i < rec->addresses.size(); i++) {
    EXPECT_EQ(rec->addresses[i].ToString(), kRecordAddrs[i]);
  }
}

TEST(Interop, MultiaddrTextsAcceptedRefusedAndPrintedAlike) {
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  std::string input;
  // dump() quotes and escapes the text, so a case holding a quote or a newline still takes up
  // exactly one input line.
  for (const auto& c : testdata::kMultiaddrCases) input += json(c.text).dump() + "\n";
  auto out = RunOracle("libp2p_multiaddr_oracle.mjs", {}, input);
  ASSERT_EQ(out.size(), std::size(testdata::kMultiaddrCases));
  for (size_t i = 0; i < out.size(); i++) {
    const auto& c = testdata::kMultiaddrCases[i];
    const auto& js = out[i];
    SCOPED_TRACE(c.text);
    auto ours = Multiaddr::Parse(c.text);
    // Marks a known disagreement: JavaScript accepts the text and we refuse it. Both halves are
    // asserted, so the flag cannot outlive the difference.
    if (c.js_differs) {
      EXPECT_TRUE(js["ok"].get<bool>()) << "the JavaScript reader now refuses it too";
      EXPECT_FALSE(ours);
      continue;
    }
    // Fatal, because hex and canonical are read only once both sides have accepted. When both
    // refuse, they agree and nothing is left to compare.
    ASSERT_EQ(js["ok"].get<bool>(), ours.has_value()) << js.dump();
    if (!ours) continue;
    EXPECT_EQ(js["hex"].get<std::string>(), InteropHex(ours->bytes()));
    EXPECT_EQ(js["canonical"].get<std::string>(), ours->ToString());
  }
}

// Keys made here: the JavaScript side re-marshals them, names their peers, verifies our
// signatures and sealed records, and signs the same messages, which must give our bytes (all
// three schemes are deterministic).
TEST(Interop, OurKeysSignaturesAndRecordsAsTheJavaScriptStackSeesThem) {
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  constexpr int kSeeded = 300, kRsa = 100;
  // The fixed seed repeats the same seeds, scalars and messages on each run. The RSA keys still
  // vary, but making them draws nothing from rng, so the messages stay the same.
  std::mt19937_64 rng(20261215);
  std::vector<crypto::PrivateKey> keys;
  for (int i = 0; i < kSeeded; i++) {
    std::vector<uint8_t> seed(32);
    for (auto& b : seed) b = static_cast<uint8_t>(rng());
    auto k = crypto::PrivateKey::Ed25519FromSeed(seed);
    ASSERT_TRUE(k);
    keys.push_back(*k);
  }
  for (int i = 0; i < kSeeded; i++) {
    std::vector<uint8_t> scalar(32);
    for (auto& b : scalar) b = static_cast<uint8_t>(rng());
    auto k = crypto::PrivateKey::Secp256k1FromScalar(scalar);
    ASSERT_TRUE(k);  // a random 256-bit value is below the order but for a 2^-128 chance
    keys.push_back(*k);
  }
  // RSA generation draws on OpenSSL's generator (it takes no seed); two threads halve the wait.
  std::vector<std::future<std::vector<crypto::PrivateKey>>> rsa;
  for (int t = 0; t < 2; t++) {
    rsa.push_back(std::async(std::launch::async, [] {
      std::vector<crypto::PrivateKey> v;
      // Each thread makes half, 50 of the 100, so kRsa has to stay even: 101 would still give only
      // 100 keys.
      for (int i = 0; i < kRsa / 2; i++) v.push_back(*crypto::PrivateKey::Generate(crypto::KeyType::kRsa));
      return v;
    }));
  }
  for (auto& f : rsa) {
    // get() waits for its thread. The RSA keys land after the 600 seeded ones, at indexes 600 to
    // 699, which are the numbers shown in the trace.
    for (auto& k : f.get()) keys.push_back(k);
  }

  std::string input;
  std::vector<std::vector<uint8_t>> msgs, sigs;
  for (const auto& k : keys) {
    // Lengths run from 0 to 64, so the empty message can come up too: a draw of 130 gives 130 % 65
    // = 0.
    std::vector<uint8_t> msg(rng() % 65);
    for (auto& b : msg) b = static_cast<uint8_t>(rng());
    auto sig = k.Sign(msg);
    ASSERT_TRUE(sig);
    auto env = RecordFor(k).Seal(k);
    ASSERT_TRUE(env);
    input += json{{"priv", InteropHex(k.Marshal())}, {"msg", InteropHex(msg)}, {"sig", InteropHex(*sig)},
                  {"env", InteropHex(*env)}}
                 .dump() +
             "\n";
    msgs.push_back(msg);
    sigs.push_back(*sig);
  }
  auto out = RunOracle("libp2p_keys_oracle.mjs", {"check"}, input);
  ASSERT_EQ(out.size(), keys.size());
  for (size_t i = 0; i < keys.size(); i++) {
    const auto& k = keys[i];
    const auto& js = out[i];
    SCOPED_TRACE(std::string(crypto::KeyTypeName(k.type())) + " #" + std::to_string(i));
    // Checked first, because the reads below expect their fields to be present, and indexing a
    // const json by a missing key is undefined.
    ASSERT_FALSE(js.contains("error")) << js.dump();
    auto id = PeerId::FromPublicKey(k.public_key());
    EXPECT_EQ(js["priv"], InteropHex(k.Marshal()));
    EXPECT_EQ(js["pub"], InteropHex(k.public_key().Marshal()));
    EXPECT_EQ(js["id"], id.ToString());
    EXPECT_EQ(js["cid"], id.ToCidString());
    EXPECT_EQ(js["sig"], InteropHex(sigs[i]));
    EXPECT_TRUE(js["ours_ok"].get<bool>());
    EXPECT_FALSE(js["bad_ok"].get<bool>());
    EXPECT_TRUE(js["env_ok"].get<bool>());
    // The reply carries an envelope as well; opened by our reader, it must give the id we derived
    // from the key.
    ExpectRecordOpens(js["env"], id);
  }
}

// Keys made by the JavaScript stack: we read them, name them, verify their signatures and
// records, and sign the same messages to the same bytes.
TEST(Interop, JavaScriptKeysSignaturesAndRecordsAsWeSeeThem) {
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  auto out = RunOracle("libp2p_keys_oracle.mjs", {"gen", "300", "corvex"}, "");
  ASSERT_EQ(out.size(), 300u + 300u + 100u);
  int per_type[3] = {0, 0, 0};
  for (size_t i = 0; i < out.size(); i++) {
    const auto& js = out[i];
    SCOPED_TRACE(js["type"].get<std::string>() + " #" + std::to_string(i));
    auto k = crypto::PrivateKey::Unmarshal(Unhex(js["priv"]));
    ASSERT_TRUE(k) << k.error().message();
    // The key type's numeric value is the index, so this relies on the three types being numbered
    // 0 to 2.
    per_type[static_cast<int>(k->type())]++;
    EXPECT_EQ(InteropHex(k->Marshal()), js["priv"]);
    EXPECT_EQ(InteropHex(k->public_key().Marshal()), js["pub"]);
    auto pub = crypto::PublicKey::Unmarshal(Unhex(js["pub"]));
    ASSERT_TRUE(pub);
    auto id = PeerId::Parse(js["id"].get<std::string>());
    ASSERT_TRUE(id) << id.error().message();
    // The id and the public key were each parsed from their own field, so this ties them together
    // without using the private key.
    EXPECT_TRUE(id->Matches(*pub));
    EXPECT_EQ(id->ToCidString(), js["cid"]);
    auto by_cid = PeerId::Parse(js["cid"].get<std::string>());
    ASSERT_TRUE(by_cid);
    // The id's two text forms must parse to equal values.
    EXPECT_EQ(*by_cid, *id);
    auto msg = Unhex(js["msg"]);
    auto sig = Unhex(js["sig"]);
    EXPECT_TRUE(pub->Verify(msg, sig));
    auto ours = k->Sign(msg);
    ASSERT_TRUE(ours);
    EXPECT_EQ(InteropHex(*ours), js["sig"]);
    ExpectRecordOpens(js["env"], *id);
  }
  // The total of 700 checked above would not notice one type standing in for another: 99, 301 and
  // 300 also add up to it.
  EXPECT_EQ(per_type[0], 100);
  EXPECT_EQ(per_type[1], 300);
  EXPECT_EQ(per_type[2], 300);
}

}  // namespace
}  // namespace corvex::libp2p
