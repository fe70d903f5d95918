// The Ethereum precompiles 0x01 to 0x08, called through the machine's call path: outputs
// and gas against the curve vectors, Node's digests, GMP's modular power and an
// independent machine, and the malformed inputs that must neither crash nor allocate.
#include "chain/vm/precompiled_eth.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "chain/common/hex.h"
#include "chain/crypto/keys/keccak.h"
#include "chain/crypto/keys/keys.h"
#include "chain/crypto/secp256k1/secp256k1.h"
#include "chain/vm/precompiled_test_util.h"
#include "platform/testkit/testkit.h"

namespace corvex::vm {
namespace {

using testkit::BytesToHex;
using testkit::HexToBytes;
using testutil::CallPrecompileAt;
using testutil::Word32;

// These tests send inputs to the precompiles by number through CallPrecompileAt and compare the
// error, the output and the gas used. The expected values come from JSON vectors, from GMP, from
// constants worked out by hand, and from Node scripts that answer one line per input. The tests
// that need Node skip themselves where it is not installed. Random inputs come from generators
// with fixed seeds, and the traces print the input or its size, so a failing case can be found
// again. SignFixed supplies the valid signature that the recovery cases then damage, and
// ModExpInput lays out operands for the modular power.
constexpr uint64_t kPlentyOfGas = 10'000'000;
// The last height with the first prices, 10709539; used next to HeightCheaperBn256 it pins the
// change to the exact block.
constexpr uint64_t kOldPrices = HeightCheaperBn256 - 1;

std::vector<uint8_t> RandomBytes(std::mt19937_64& rng, size_t n) {
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& b) {
  to.insert(to.end(), b.begin(), b.end());
}

TEST(CurvePrecompiles, VectorsGiveTheirOutputsAndBothPrices) {
  struct File {
    const char* name;
    uint8_t number;
    // Add and multiply have a per-pair price of 0, so one formula, base + perPair * pairs, serves
    // all three files.
    uint64_t oldBase, oldPerPair, newBase, newPerPair;
  } files[] = {
      {"bn254/ecadd.json", 0x06, 500, 0, 150, 0},
      {"bn254/ecmul.json", 0x07, 40000, 0, 6000, 0},
      {"bn254/ecpairing.json", 0x08, 100000, 80000, 45000, 34000},
  };
  for (const auto& f : files) {
    const auto doc = nlohmann::json::parse(testkit::ReadFile(testkit::VectorPath(f.name)));
    // Keeps a truncated or emptied vector file from passing because its loop had little to run.
    ASSERT_GT(doc["cases"].size(), 20u) << f.name;
    int failures = 0;
    for (const auto& c : doc["cases"]) {
      const auto input = HexToBytes(c["input"].get<std::string>());
      // Matters for 0x08 only, where 384 bytes make 2 pairs; for the other two files it is
      // multiplied by 0.
      const uint64_t pairs = input.size() / 192;
      for (uint64_t height : {kOldPrices, HeightCheaperBn256}) {
        SCOPED_TRACE(std::string(f.name) + " " + c["name"].get<std::string>() + " at height " +
                     std::to_string(height));
        auto r = CallPrecompileAt(height, f.number, input, kPlentyOfGas);
        if (c["expected"].is_null()) {
          EXPECT_NE(r.err, "") << "the call should fail";
          EXPECT_EQ(r.gasUsed, kPlentyOfGas) << "a failed call takes all its gas";
          // Counted once per height, so one invalid vector adds 2; the check after the loop only
          // needs the count to be above zero.
          ++failures;
          continue;
        }
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(BytesToHex(r.out), c["expected"].get<std::string>());
        const uint64_t price = height < HeightCheaperBn256 ? f.oldBase + f.oldPerPair * pairs
                                                           : f.newBase + f.newPerPair * pairs;
        EXPECT_EQ(r.gasUsed, price);
      }
    }
    // Without an invalid vector the failure branch above would never run for this file, and the
    // test would still look complete.
    EXPECT_GT(failures, 0) << f.name << " has no invalid input";
  }
}

TEST(CurvePrecompiles, MalformedInputsFailWithTheCurveErrors) {
  // Each string is 64 hex digits, one 32-byte coordinate, so one + two is the G1 point (1, 2).
  const std::string one = std::string(63, '0') + "1", two = std::string(63, '0') + "2";
  const std::string p = "30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47";
  struct Case {
    uint8_t number;
    std::string input;
    const char* err;
  } cases[] = {
      {0x06, one + one, "bn256: malformed point"},          // (1, 1) is not on the curve
      {0x06, p + two, "bn256: coordinate equals modulus"},  // x = p
      {0x07, one + one, "bn256: malformed point"},
      {0x08, std::string(2 * 191, '0'), "bad elliptic curve pairing size"},
      {0x08, std::string(2 * 193, '0'), "bad elliptic curve pairing size"},
      // G1 = (1, 2), G2 all ones: not on the twist.
      {0x08, one + two + std::string(2 * 128, '0').replace(0, 64, one), "bn256: malformed point"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "precompile " << int(c.number) << " input " << c.input);
    // The gas given is well above the price of each case, so the error must come from the input
    // and not from running out of gas.
    auto r = CallPrecompileAt(HeightCheaperBn256, c.number, HexToBytes(c.input), 1'000'000);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.out.empty());
  }
  // Empty pairing input is true; 384 bytes cost 260000 below the height and 113000 from it.
  auto empty = CallPrecompileAt(HeightCheaperBn256, 0x08, {}, 1'000'000);
  // A product over no pairs is one, which is why no input at all counts as success.
  EXPECT_EQ(empty.out, std::vector<uint8_t>(true32Byte.begin(), true32Byte.end()));
  // Two groups of 192 bytes, where all-zero coordinates stand for the point at infinity: 100000 +
  // 2 * 80000 = 260000, then 45000 + 2 * 34000 = 113000.
  const std::vector<uint8_t> zeros(384, 0);
  EXPECT_EQ(CallPrecompileAt(kOldPrices, 0x08, zeros, 1'000'000).gasUsed, 260000u);
  EXPECT_EQ(CallPrecompileAt(HeightCheaperBn256, 0x08, zeros, 1'000'000).gasUsed, 113000u);
  // Too little gas: out of gas, and the whole gas is gone.
  auto poor = CallPrecompileAt(kOldPrices, 0x06, {}, 499);
  EXPECT_EQ(poor.err, "out of gas");
  // 499 is one short of the addition's first price of 500.
  EXPECT_EQ(poor.gasUsed, 499u);
}

TEST(HashPrecompiles, DigestsAgreeWithNodeAndCostPerWord) {
  if (!testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  std::mt19937_64 rng(64);
  std::vector<std::vector<uint8_t>> inputs;
  // The lengths sit on the edges: 31, 32 and 33 around a gas word, 63, 64 and 65 around a hash
  // block, and 55/56 and 119/120 where the padding and 8-byte length stop fitting in the current
  // block and spill into another.
  for (size_t n : {0, 1, 31, 32, 33, 55, 56, 63, 64, 65, 119, 120, 1000, 4097}) {
    inputs.push_back(RandomBytes(rng, n));
  }
  std::string req;
  // One line of hex per input; the empty input is sent as a blank line, which keeps questions and
  // answers in step.
  for (const auto& in : inputs) req += BytesToHex(in) + "\n";
  auto node = testkit::RunNode("digest_oracle.mjs", {}, req);
  ASSERT_EQ(node.exit_code, 0) << node.output;
  // The answers carry no index that is checked here, so the nth line is taken as the answer to the
  // nth input.
  std::istringstream lines(node.output);
  for (const auto& in : inputs) {
    SCOPED_TRACE("input of " + std::to_string(in.size()) + " bytes");
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << "the oracle answered fewer inputs";
    const auto want = nlohmann::json::parse(line);
    // Rounds up: 0 bytes are 0 words, 32 bytes are 1 and 33 bytes are 2.
    const uint64_t words = (in.size() + 31) / 32;

    auto sha = CallPrecompileAt(0, 0x02, in, kPlentyOfGas);
    EXPECT_EQ(BytesToHex(sha.out), want["sha256"].get<std::string>());
    EXPECT_EQ(sha.gasUsed, 60 + 12 * words);

    auto rip = CallPrecompileAt(0, 0x03, in, kPlentyOfGas);
    // 24 hex zeros are the 12 padding bytes in front of the 20-byte digest.
    EXPECT_EQ(BytesToHex(rip.out), std::string(24, '0') + want["ripemd160"].get<std::string>());
    EXPECT_EQ(rip.gasUsed, 600 + 120 * words);

    auto id = CallPrecompileAt(0, 0x04, in, kPlentyOfGas);
    EXPECT_EQ(id.out, in);
    EXPECT_EQ(id.gasUsed, 15 + 3 * words);
  }
}

// A signature by a fixed key over a fixed hash, in the precompile's layout.
struct Signed {
  std::vector<uint8_t> input;  // hash, v, r, s
  // Taken from the key itself and not from a recovery, so it can serve as an independent expected
  // value.
  common::Address signer;
};

// Signs once and rearranges the result: Sign returns r, s and the recovery id in 65 bytes, while
// the precompile wants the hash, v, r and s as 32-byte words.
Signed SignFixed() {
  // 62 zeros and 2a make a 32-byte private key with the value 42.
  const auto key = crypto::PrivateKeyFromBytes(HexToBytes(std::string(62, '0') + "2a"));
  EXPECT_TRUE(key);
  const common::Hash hash = crypto::Keccak256(std::vector<uint8_t>{'c', 'o', 'r', 'v'});
  auto sig = crypto::Sign(hash.Bytes(), *key->ecdsa());
  EXPECT_TRUE(sig && sig->size() == 65);
  Signed s;
  Append(s.input, hash.Bytes());
  // The recovery id is the signature's last byte; adding 27 gives 27 or 28, and widening to a word
  // leaves the 31 high bytes zero, as ecrecover demands.
  Append(s.input, Word32((*sig)[64] + 27));
  s.input.insert(s.input.end(), sig->begin(), sig->begin() + 64);
  s.signer = key->PublicKey().Address();
  return s;
}

TEST(Ecrecover, RecoversTheSignerAndAnswersNothingForBadSignatures) {
  const Signed good = SignFixed();
  const mpz_class n = crypto::S256().N;
  // Works on a copy, so each case differs from the good input by its own change alone.
  auto with = [&](auto change) {
    auto in = good.input;
    change(in);
    return in;
  };
  // Overwrites 32 bytes in place and does not grow the input, so at + 32 must lie within it: 64 is
  // r and 96 is s.
  auto setWord = [](std::vector<uint8_t>& in, size_t at, const mpz_class& v) {
    const auto w = Word32(v);
    std::copy(w.begin(), w.end(), in.begin() + at);
  };
  const mpz_class s = crypto::secp256k1::FromBigEndian(std::span(good.input).subspan(96, 32));
  // A shortened input is read with zeros after it, so "only the hash" and the empty input both
  // have v = 0 and are refused like any other bad v.
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    bool recovers;
  } cases[] = {
      {"good", good.input, true},
      {"trailing bytes ignored", with([](auto& in) { in.resize(200, 0xee); }), true},
      {"v = 29", with([](auto& in) { in[63] = 29; }), false},
      {"v = 26", with([](auto& in) { in[63] = 26; }), false},
      {"a high byte of v set", with([](auto& in) { in[40] = 1; }), false},
      {"r = 0", with([&](auto& in) { setWord(in, 64, 0); }), false},
      {"s = 0", with([&](auto& in) { setWord(in, 96, 0); }), false},
      {"r = n", with([&](auto& in) { setWord(in, 64, n); }), false},
      {"s = n", with([&](auto& in) { setWord(in, 96, n); }), false},
      {"only the hash", with([](auto& in) { in.resize(32); }), false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CallPrecompileAt(0, 0x01, c.input, 100000);
    // A refused signature is still a successful call at the full price; only the empty output
    // tells it apart.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.gasUsed, 3000u);
    if (c.recovers) {
      ASSERT_EQ(r.out.size(), 32u);
      EXPECT_EQ(std::vector<uint8_t>(r.out.begin(), r.out.begin() + 12), std::vector<uint8_t>(12));
      EXPECT_EQ(common::BytesToAddress(r.out), good.signer);
    } else {
      EXPECT_TRUE(r.out.empty());
    }
  }
  // The high-s twin of a signature (s' = n - s, the other v) is not refused here.
  auto twin = good.input;
  // Negating s modulo n stands for the same signature with the opposite parity of the curve point,
  // so v must flip too or another key would be recovered.
  setWord(twin, 96, n - s);
  twin[63] = twin[63] == 27 ? 28 : 27;
  EXPECT_EQ(common::BytesToAddress(CallPrecompileAt(0, 0x01, twin, 100000).out), good.signer);
}

// The modexp input for operands given as bytes, with the lengths they have unless given.
std::vector<uint8_t> ModExpInput(const std::vector<uint8_t>& b, const std::vector<uint8_t>& e,
                                 const std::vector<uint8_t>& m) {
  std::vector<uint8_t> in;
  Append(in, Word32(b.size()));
  Append(in, Word32(e.size()));
  Append(in, Word32(m.size()));
  Append(in, b);
  Append(in, e);
  Append(in, m);
  return in;
}

std::vector<uint8_t> GmpPowm(const std::vector<uint8_t>& b, const std::vector<uint8_t>& e,
                             const std::vector<uint8_t>& m) {
  // The result is as wide as the modulus, not as the value, so a small power keeps its leading
  // zeros.
  std::vector<uint8_t> out(m.size(), 0);
  const mpz_class mod = crypto::secp256k1::FromBigEndian(m);
  // mpz_powm divides by the modulus and would abort on zero; the precompile's answer for that case
  // is all zeros.
  if (mod == 0) return out;
  mpz_class r;
  const mpz_class base = crypto::secp256k1::FromBigEndian(b);
  const mpz_class exp = crypto::secp256k1::FromBigEndian(e);
  mpz_powm(r.get_mpz_t(), base.get_mpz_t(), exp.get_mpz_t(), mod.get_mpz_t());
  crypto::secp256k1::ReadBits(r, out);
  return out;
}

TEST(ModExp, PowersAgreeWithGmpAlsoWhenTheInputEndsEarly) {
  std::mt19937_64 rng(198);
  for (int i = 0; i < 400; ++i) {
    auto b = RandomBytes(rng, rng() % 70);
    auto e = RandomBytes(rng, rng() % 40);
    // At least one byte long, which the m.size() - 1 below relies on.
    auto m = RandomBytes(rng, 1 + rng() % 70);
    if (i % 7 == 0) m.assign(m.size(), 0);                       // zero modulus
    // Comes after the zero-modulus line, so where both apply, as at i = 0 and i = 77, modulus 1
    // wins. Every power modulo 1 is 0, even with a zero exponent.
    if (i % 11 == 0) m.assign(m.size() - 1, 0), m.push_back(1);  // modulus 1
    if (i % 5 == 0) e.assign(e.size(), 0);                       // zero exponent
    auto in = ModExpInput(b, e, m);
    // Cut the input short: the missing bytes read as zeros.
    if (i % 3 == 0) {
      // Keeps between 96 and in.size() bytes, so the three lengths always survive: with 100 bytes
      // the remainder is 0 to 4 and keep is 96 to 100.
      const size_t keep = 96 + rng() % (in.size() - 95);
      in.resize(keep);
      std::vector<uint8_t> full = in;
      // Padded back to full length, this is the input as the precompile should see it; b, e and m
      // are then cut from it again so that GMP computes with the same operands. The input sent
      // stays short.
      full.resize(96 + b.size() + e.size() + m.size(), 0);
      b.assign(full.begin() + 96, full.begin() + 96 + b.size());
      e.assign(full.begin() + 96 + b.size(), full.begin() + 96 + b.size() + e.size());
      m.assign(full.end() - m.size(), full.end());
    }
    SCOPED_TRACE("case " + std::to_string(i) + " input " + BytesToHex(in));
    auto r = CallPrecompileAt(0, 0x05, in, 100'000'000);
    ASSERT_EQ(r.err, "");
    EXPECT_EQ(BytesToHex(r.out), BytesToHex(GmpPowm(b, e, m)));
  }
}

TEST(ModExp, LengthsPastTheInputReadAsZeros) {
  // The modulus lies last, so an input that ends inside the base or the exponent leaves a
  // zero modulus: the answer is modulus-length zero bytes, however long the lengths claim
  // the operands are.
  std::vector<uint8_t> b(70, 0), e(100, 0), m(32, 0xff);
  // The operands are big-endian, so setting the first byte makes them large: the base is 7 * 2^552
  // and the exponent 3 * 2^792.
  b[0] = 7;
  e[0] = 3;
  const auto full = ModExpInput(b, e, m);
  auto whole = CallPrecompileAt(0, 0x05, full, 100'000'000);
  ASSERT_EQ(whole.err, "");
  EXPECT_EQ(BytesToHex(whole.out), BytesToHex(GmpPowm(b, e, m)));
  // The cuts leave one byte of the base, then the whole base and one byte of the exponent, then
  // both operands but no byte of the modulus.
  for (size_t cut : {96 + 1, 96 + 70 + 1, 96 + 70 + 100}) {
    SCOPED_TRACE("input cut after " + std::to_string(cut) + " bytes");
    auto r = CallPrecompileAt(0, 0x05, std::span(full).first(cut), 100'000'000);
    ASSERT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::vector<uint8_t>(32, 0));
  }
  // A modulus cut short keeps its present bytes in front: 2^3 mod 0x0500 = 8.
  const auto in = HexToBytes(BytesToHex(Word32(1)) + BytesToHex(Word32(1)) + BytesToHex(Word32(2)) +
                             "02" + "03" + "05");
  auto r = CallPrecompileAt(0, 0x05, in, 100'000'000);
  // Two bytes, because the stated modulus length is 2, although the value fits in one.
  EXPECT_EQ(BytesToHex(r.out), "0008");
}

TEST(ModExp, GasFollowsTheFormula) {
  // One less than the prime below, so by Fermat's little theorem 3 to this power leaves 1.
  const std::string fermatExp = "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2e";
  const std::string fermatMod = "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f";
  const auto word = [](uint64_t v) { return BytesToHex(Word32(v)); };
  // A length word of 2^256 - 1, far beyond 64 bits; the price must saturate and not wrap round to
  // something affordable.
  const std::string huge(64, 'f');
  struct Case {
    const char* name;
    std::string input;
    // With x the larger of the base and modulus lengths, x = 32 gives 32^2 = 1024; an exponent
    // with its top bit set gives 255, and 1024 * 255 / 20 = 13056. The division truncates, so 312
    // / 20 is 15 and 64 / 20 is 3.
    uint64_t gas;
    std::string out;  // "-" when not checked
  } cases[] = {
      {"Fermat: 3^(p-1) mod p", word(1) + word(32) + word(32) + "03" + fermatExp + fermatMod, 13056,
       std::string(63, '0') + "1"},
      {"zero base length", word(0) + word(32) + word(32) + fermatExp + fermatMod, 13056,
       std::string(64, '0')},
      {"base and modulus lengths 0", word(0) + word(32) + word(0) + fermatExp, 0, ""},
      {"empty input", "", 0, ""},
      // x = 65: 65^2/4 + 96*65 - 3072 = 4224; exponent 1 gives h = 0, so the factor is 1.
      {"x = 65", word(65) + word(1) + word(1) + std::string(130, '0') + "01" + "05", 4224 / 20,
       "00"},
      // x = 1025: 1025^2/16 + 480*1025 - 199680 = 357984.
      {"x = 1025", word(1) + word(1) + word(1025), 357984 / 20, "-"},
      // Exponent length 40 whose head is 0x01 followed by zeros: 8*(40-32) + 248 = 312.
      {"long exponent", word(1) + word(40) + word(1) + "02" + "01" + std::string(78, '0') + "07",
       1 * 312 / 20, "02"},  // 2^(2^312) mod 7
      // The head is read only when an exponent byte is present: here none is.
      {"exponent absent", word(1) + word(40) + word(1) + "02", 1 * 64 / 20, "-"},
      {"huge exponent length", word(1) + huge + word(1) + "02", ~uint64_t{0}, "-"},
      {"huge modulus length", word(1) + word(1) + huge, ~uint64_t{0}, "-"},
      {"huge base length", huge + word(1) + word(1), ~uint64_t{0}, "-"},
  };
  // RequiredGas is also asked directly because a call refused for lack of gas reports the gas it
  // was given, not the price.
  bigModExp p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto in = HexToBytes(c.input);
    EXPECT_EQ(p.RequiredGas(in, 0), c.gas);
    auto r = CallPrecompileAt(0, 0x05, in, 10'000'000);
    if (c.gas > 10'000'000) {
      // Refused before it runs: nothing is read or allocated for those lengths.
      EXPECT_EQ(r.err, "out of gas");
      EXPECT_EQ(r.gasUsed, 10'000'000u);
      continue;
    }
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.gasUsed, c.gas);
    if (c.out != "-") EXPECT_EQ(BytesToHex(r.out), c.out);
  }
}

TEST(EthPrecompiles, AgreeWithAnIndependentMachine) {
  if (!testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  std::mt19937_64 rng(1016);
  const Signed good = SignFixed();
  struct Call {
    uint8_t to;
    std::vector<uint8_t> data;
  };
  std::vector<Call> calls;
  for (int i = 0; i < 60; ++i) {
    auto in = good.input;
    // The mask is 1 to 255 and never 0, so exactly one byte really changes. A third of the calls
    // stay valid, a third are altered this way and a third get a new length.
    if (i % 3 == 1) in[rng() % in.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    // The good input has 128 bytes, so lengths of 0 to 127 cut it short and 129 to 139 add
    // trailing zeros.
    if (i % 3 == 2) in.resize(rng() % 140);
    calls.push_back({0x01, in});
  }
  for (int i = 0; i < 150; ++i) {
    auto in = ModExpInput(RandomBytes(rng, rng() % 80), RandomBytes(rng, rng() % 45),
                          RandomBytes(rng, 1 + rng() % 80));
    // As in the GMP test, the cut never reaches into the 96 bytes of lengths.
    if (i % 4 == 0) in.resize(96 + rng() % (in.size() - 95));
    calls.push_back({0x05, in});
  }
  // All calls travel in one JSON document, and the answers come back one per line in the same
  // order.
  nlohmann::json req = {{"calls", nlohmann::json::array()}};
  for (const auto& c : calls) {
    req["calls"].push_back({{"accounts", nlohmann::json::array()},
                            {"caller", "1000"},
                            {"to", BytesToHex(std::vector<uint8_t>{c.to})},
                            {"gas", "10000000"},
                            {"data", BytesToHex(c.data)}});
  }
  auto node = testkit::RunNode("vm_oracle.mjs", {}, req.dump());
  ASSERT_EQ(node.exit_code, 0) << node.output;
  std::istringstream lines(node.output);
  int failures = 0;
  // Stops after ten mismatches, so a fault common to many calls does not flood the log.
  for (size_t i = 0; i < calls.size() && failures < 10; ++i) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << "the oracle answered fewer calls";
    const auto want = nlohmann::json::parse(line);
    SCOPED_TRACE("call " + std::to_string(i) + " to " + std::to_string(calls[i].to) + " data " +
                 BytesToHex(calls[i].data));
    auto r = CallPrecompileAt(0, calls[i].to, calls[i].data, 10'000'000);
    // The order of the conditions matters: want is const, and reading a missing key from a const
    // JSON object is undefined behaviour, so an answer with an error must end the expression
    // before "return" is read. Gas is compared as decimal text, the form the oracle uses.
    const bool same = r.err == "" && !want.contains("error") &&
                      BytesToHex(r.out) == want["return"].get<std::string>() &&
                      std::to_string(r.gasUsed) == want["gasUsed"].get<std::string>();
    EXPECT_TRUE(same) << "ours: " << BytesToHex(r.out) << " gas " << r.gasUsed << " " << r.err
                      << "\ntheirs: " << line;
    if (!same) ++failures;
  }
}

}  // namespace
}  // namespace corvex::vm
