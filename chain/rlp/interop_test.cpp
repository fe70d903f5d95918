// Differential test against @ethereumjs/rlp (tests/interop/rlp_oracle.mjs): seeded random
// nested values, encoded here and checked there, made there and checked here, and
// corrupted encodings that both decoders must judge alike.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "chain/rlp/rlp.h"
#include "chain/rlp/rlp_test_util.h"

namespace corvex::rlp {
namespace {

using nlohmann::json;
using testutil::Hex;

std::vector<uint8_t> FromHexStr(const std::string& h) { return testutil::B(h); }

// The decoded form of a value: byte strings as hex, lists as arrays.
json DecodedForm(const Any& v) {
  if (const auto* l = v.list()) {
    json out = json::array();
    for (const Any& e : *l) out.push_back(DecodedForm(e));
    return out;
  }
  if (const auto* b = v.bytes()) return Hex(*b);
  ADD_FAILURE() << "unexpected held type";
  return nullptr;
}

Any FromDecodedForm(const json& j) {
  if (j.is_array()) {
    std::vector<Any> out;
    for (const auto& e : j) out.push_back(FromDecodedForm(e));
    return out;
  }
  return FromHexStr(j.get<std::string>());
}

std::vector<uint8_t> BigEndian(const mpz_class& v) {
  std::vector<uint8_t> out((mpz_sizeinbase(v.get_mpz_t(), 2) + 7) / 8);
  size_t n = 0;
  if (v != 0) mpz_export(out.data(), &n, 1, 1, 1, 0, v.get_mpz_t());
  out.resize(n);
  return out;
}

// A random value as the codec's own types, with its description for the peer (v) and
// its decoded form (d).
struct Gen {
  std::mt19937_64 rnd;
  explicit Gen(uint64_t seed) : rnd(seed) {}
  uint64_t R(uint64_t n) { return rnd() % n; }

  Any Value(int depth, json* v, json* d) {
    uint64_t k = R(10);
    if (depth < 4 && k < 3) {
      size_t n = R(8) == 0 ? R(20) : R(5);
      std::vector<Any> list;
      *v = json::array();
      *d = json::array();
      for (size_t i = 0; i < n; i++) {
        json ev, ed;
        list.push_back(Value(depth + 1, &ev, &ed));
        v->push_back(ev);
        d->push_back(ed);
      }
      return list;
    }
    if (k < 5) {  // an unsigned integer, biased to the edges of the byte forms
      static const uint64_t kEdges[] = {0, 1, 0x7f, 0x80, 0xff, 0x100, 0xffff, ~uint64_t{0}};
      uint64_t x = R(2) ? kEdges[R(std::size(kEdges))] : rnd() >> R(64);
      *v = json{{"u", std::to_string(x)}};
      *d = Hex(BigEndian(mpz_class(std::to_string(x))));
      return x;
    }
    if (k < 6) {  // a big integer of up to 300 bits
      mpz_class x = 0;
      int bits = int(R(300));
      for (int i = 0; i < bits; i += 32) x = (x << 32) + uint32_t(rnd());
      *v = json{{"u", x.get_str()}};
      *d = Hex(BigEndian(x));
      return x;
    }
    size_t n = R(10) < 3 ? R(2) : R(10) < 9 ? R(60) : R(1200);
    std::vector<uint8_t> b(n);
    for (auto& c : b) c = R(4) == 0 ? uint8_t(R(0x80)) : uint8_t(rnd());
    *v = Hex(b);
    *d = Hex(b);
    return b;
  }
};

json RunOracle(const std::vector<std::string>& args, const std::string& input) {
  auto res = corvex::testkit::RunNode("rlp_oracle.mjs", args, input);
  EXPECT_EQ(res.exit_code, 0) << res.output.substr(0, 500);
  return json::parse(res.output, nullptr, /*allow_exceptions=*/false);
}

TEST(Interop, OurEncodingsCheckedByThePeer) {
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  Gen g(0xC0FFEE);
  json cases = json::array();
  std::vector<std::vector<uint8_t>> encodings;
  for (int i = 0; i < 3000; i++) {
    json v, d;
    Any val = g.Value(0, &v, &d);
    auto enc = EncodeToBytes(val);
    ASSERT_TRUE(enc);
    encodings.push_back(*enc);
    cases.push_back({{"v", v}, {"hex", Hex(*enc)}, {"d", d}});
  }
  // Corrupted encodings: a byte changed, cut short or added; both must judge alike.
  json mutants = json::array();
  std::vector<bool> ours;
  for (int i = 0; i < 3000; i++) {
    std::vector<uint8_t> m = encodings[g.R(encodings.size())];
    switch (g.R(4)) {
      case 0:
        if (!m.empty()) m[g.R(m.size())] = uint8_t(g.rnd());
        break;
      case 1:
        if (!m.empty()) m[g.R(std::min<size_t>(m.size(), 3))] ^= uint8_t(1u << g.R(8));
        break;
      case 2:
        m.resize(g.R(m.size() + 1));
        break;
      default:
        m.push_back(uint8_t(g.rnd()));
    }
    // The peer reads an empty input as an empty string; ours reports the end of input.
    if (m.empty()) m.push_back(0x80 | uint8_t(g.rnd()));
    mutants.push_back(Hex(m));
    Any sink;
    ours.push_back(bool(DecodeBytes(m, &sink)));
  }
  json out = RunOracle({"check"}, json{{"cases", cases}, {"mutants", mutants}}.dump());
  ASSERT_FALSE(out.is_discarded());
  EXPECT_EQ(out["checked"], 3000);
  EXPECT_TRUE(out["mismatches"].empty()) << out["mismatches"].dump().substr(0, 2000);
  ASSERT_EQ(out["accepted"].size(), ours.size());
  int disagree = 0, rejected = 0;
  for (size_t i = 0; i < ours.size(); i++) {
    if (!ours[i]) rejected++;
    if (out["accepted"][i].get<bool>() != ours[i]) {
      disagree++;
      ADD_FAILURE() << "peer " << (ours[i] ? "rejects" : "accepts") << " "
                    << mutants[i].get<std::string>().substr(0, 80);
    }
  }
  EXPECT_EQ(disagree, 0);
  EXPECT_GT(rejected, 500);  // the corruptions did reach the canonical-form checks
}

TEST(Interop, PeerEncodingsCheckedHere) {
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  json out = RunOracle({"gen", "20261215", "3000"}, "");
  ASSERT_TRUE(out.is_array());
  ASSERT_EQ(out.size(), 3000u);
  for (size_t i = 0; i < out.size(); i++) {
    const std::string& hex = out[i]["hex"].get_ref<const std::string&>();
    Any v;
    auto st = DecodeBytes(FromHexStr(hex), &v);
    ASSERT_TRUE(st) << i << ": " << st.error().message();
    EXPECT_EQ(DecodedForm(v), out[i]["d"]) << i;
    EXPECT_EQ(Hex(*EncodeToBytes(FromDecodedForm(out[i]["d"]))), hex) << i;
  }
}

}  // namespace
}  // namespace corvex::rlp
