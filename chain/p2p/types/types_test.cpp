/*
 * Pins down the wire form of NodeInfo byte by byte and the text of StackError. Encodings are
 * compared as hex strings, decoded back, fed in malformed to check the exact error, and finally
 * handed to an independent decoder where one is installed. FixedKey and Encoded serve the NodeInfo
 * tests.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "chain/p2p/types/node_info.h"
#include "chain/p2p/types/stack_error.h"
#include "chain/rlp/oracle_test_util.h"
#include "chain/rlp/rlp.h"
#include "platform/testkit/testkit.h"

namespace corvex::p2p::types {
namespace {

using testkit::BytesToHex;
using testkit::HexToBytes;

// The secret is the bytes 1 to 32, a valid key that is the same on every run. If it is refused,
// the test fails and gets an empty key.
crypto::PrivateKey FixedKey() {
  std::vector<uint8_t> secret(32);
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i + 1);
  auto key = crypto::PrivateKeyFromBytes(secret);
  EXPECT_TRUE(key) << "fixture key";
  return key ? *key : crypto::PrivateKey();
}

// A failed encoding comes back as text, so the comparison in the caller fails and shows the
// reason.
std::string Encoded(const NodeInfo& info) {
  auto b = rlp::EncodeToBytes(info);
  return b ? BytesToHex(*b) : "error: " + b.error().message();
}

TEST(NodeInfo, LocalInfoEncodesAsKeyAndPortOnly) {
  crypto::PrivateKey key = FixedKey();
  NodeInfo info = CreateLocalNodeInfo(key, 7001);
  ASSERT_EQ(info.PubKeyBytes.size(), 65u);
  EXPECT_EQ(info.PubKeyBytes[0], 0x04);
  EXPECT_EQ(info.PubKeyBytes, key.PublicKey().ToBytes());
  EXPECT_EQ(info.PubKey, key.PublicKey());
  EXPECT_EQ(info.Port, 7001);

  // F8 46, B8 41 and the 65 key bytes, 82 1B 59: 72 bytes.
  const std::string want = "f846b841" + BytesToHex(info.PubKeyBytes) + "821b59";
  // The list payload is 2 + 65 bytes for the key and 3 for the port, 70 or 0x46 in all; the two
  // header bytes f8 46 bring it to 72.
  EXPECT_EQ(Encoded(info), want);
  EXPECT_EQ(want.size(), 2 * 72u);

  // The key objects take no part in the encoding.
  NodeInfo bare;
  bare.PubKeyBytes = info.PubKeyBytes;
  bare.Port = 7001;
  EXPECT_EQ(Encoded(bare), want);

  // A peer's NodeInfo decodes to bytes and port alone.
  NodeInfo back;
  // A value other than the expected one, so that the check below proves the port was really
  // decoded.
  back.Port = 1;
  ASSERT_TRUE(rlp::DecodeBytes(HexToBytes(want), &back));
  EXPECT_EQ(back.PubKeyBytes, info.PubKeyBytes);
  EXPECT_EQ(back.Port, 7001);
  EXPECT_TRUE(back.PrivKey.IsEmpty());
  EXPECT_TRUE(back.PubKey.IsEmpty());
}

TEST(NodeInfo, EmptyKeyAndPortEdges) {
  // The empty key encodes as 80, and so does port 0. Port 0x7f is its own single byte, 0x80 needs
  // the prefix 81 and makes the payload 3 bytes (c3), and 0xffff takes 82 and two bytes (c4).
  struct Case {
    const char* what;
    uint16_t port;
    std::string hex;
  } cases[] = {
      {"port 0", 0, "c28080"},
      {"one-byte port", 0x7f, "c2807f"},
      {"port 128", 0x80, "c3808180"},
      {"largest port", 0xffff, "c48082ffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NodeInfo info = CreateLocalNodeInfo(crypto::PrivateKey(), c.port);
    EXPECT_TRUE(info.PubKeyBytes.empty());
    EXPECT_EQ(Encoded(info), c.hex);
    NodeInfo back;
    ASSERT_TRUE(rlp::DecodeBytes(HexToBytes(c.hex), &back));
    EXPECT_EQ(back.Port, c.port);
  }
}

TEST(NodeInfo, MalformedFromPeersIsAnError) {
  // Each input breaks one rule. In c58083010000 the port has three bytes, 65536, one more than
  // fits; in c4808201 the header promises four bytes and three follow; in c3801b59 the port is 1b
  // and 59 is left over.
  struct Case {
    const char* what;
    std::string hex;
    std::string error;
  } cases[] = {
      {"empty input", "", "EOF"},
      {"not a list", "821b59", "rlp: expected input list for types.NodeInfo"},
      {"port past 16 bits", "c58083010000",
       "rlp: input string too long for uint16, decoding into (types.NodeInfo).Port"},
      {"missing port", "c180", "rlp: too few elements for types.NodeInfo"},
      {"extra element", "c3801b59", "rlp: input list has too many elements for types.NodeInfo"},
      {"key as a list", "c2c01b",
       "rlp: expected input string or byte for common.Bytes, decoding into "
       "(types.NodeInfo).PubKeyBytes"},
      {"list cut short", "c4808201", "rlp: value size exceeds available input length"},
      {"trailing byte", "c280801b", "rlp: input contains more than one value"},
      {"port with leading zero", "c480820001",
       "rlp: non-canonical integer (leading zero bytes) for uint16, decoding into "
       "(types.NodeInfo).Port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NodeInfo info;
    auto st = rlp::DecodeBytes(HexToBytes(c.hex), &info);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
}

TEST(NodeInfo, IndependentDecoderSeesKeyAndPort) {
  if (!testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  NodeInfo info = CreateLocalNodeInfo(FixedKey(), 7001);
  auto got = rlp::testutil::OracleValues({Encoded(info)});
  ASSERT_EQ(got.size(), 1u);
  // The outer array has one entry per encoded value, the inner one the fields of the list. The
  // decoder knows no field types, so the port appears as its bytes: 0x1b59 is 7001.
  nlohmann::json want = {
      {"values",
       nlohmann::json::array({nlohmann::json::array({BytesToHex(info.PubKeyBytes), "1b59"})})}};
  EXPECT_EQ(got[0], want);
}

TEST(StackError, BothTextFormsGiveErrorThenStack) {
  StackError e{"send queue closed", common::Bytes{'a', 't', ' ', 'f', '(', ')'}};
  EXPECT_EQ(e.Error(), "Error: send queue closed\nStack: at f()");
  EXPECT_EQ(e.String(), e.Error());

  StackError trapped;
  try {
    throw std::runtime_error("index out of range");
  } catch (...) {
    // current_exception has to be called inside the handler, since outside it would return null.
    trapped = TrapFailure(std::current_exception());
  }
  EXPECT_EQ(trapped.Err, "index out of range");
  EXPECT_FALSE(trapped.Stack.empty());
  // Just the start is compared, because the trace differs between builds and machines.
  EXPECT_EQ(trapped.Error().rfind("Error: index out of range\nStack: ", 0), 0u);

  try {
    // An int is no std::exception and has no what(), so it takes the catch-all branch.
    throw 42;
  } catch (...) {
    trapped = TrapFailure(std::current_exception());
  }
  EXPECT_EQ(trapped.Err, "unknown failure");
}

}  // namespace
}  // namespace corvex::p2p::types
