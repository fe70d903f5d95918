// Fixtures shared by the block record tests: headers with every field set to a value
// of its own, so a field written in the wrong place or left out shows.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "chain/core/block.h"
#include "chain/core/keys_test_util.h"
#include "chain/crypto/bls/bls.h"
#include "chain/crypto/keys/keys.h"
#include "platform/testkit/testkit.h"

namespace corvex::core::blocktest {

inline common::Hash HashOf(uint8_t fill) {
  common::Hash h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(fill + i);
  return h;
}

inline common::Address AddressOf(uint8_t fill) {
  common::Address a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(fill + i);
  return a;
}

inline std::string Hex(std::span<const uint8_t> b) { return testkit::BytesToHex(b); }

// A BLS signature over `msg` made with a key from a fixed seed.
inline crypto::bls::Signature BlsSignature(uint8_t seed, std::span<const uint8_t> msg) {
  return testkeys::BlsKey([seed](size_t i) { return seed + 7 * i; }).Sign(msg);
}

inline std::shared_ptr<AggregatedVotes> SentrixAggregate() {
  auto a = std::make_shared<AggregatedVotes>();
  a->Block = HashOf(0x31);
  a->Sxcp = HashOf(0x32);
  a->Multiplies = {1, 0, 2};
  a->Signature = BlsSignature(1, std::vector<uint8_t>{1, 2, 3});
  return a;
}

inline std::shared_ptr<AggregatedOstrelVotes> OstrelAggregate() {
  auto a = std::make_shared<AggregatedOstrelVotes>();
  a->Block = HashOf(0x41);
  a->Multiplies = {3};
  a->Addresses = {AddressOf(0x42)};
  a->Signature = BlsSignature(2, std::vector<uint8_t>{4, 5, 6});
  return a;
}

// Every field set; aggregates only when asked for.
inline std::shared_ptr<BlockHeader> FullHeader(uint64_t height, bool aggregates) {
  auto h = std::make_shared<BlockHeader>();
  h->ChainID = "corvex-testnet";
  h->Epoch = 0x1234;
  h->Height = height;
  h->Parent = HashOf(0x10);
  h->HCC.Votes = std::make_shared<VoteSet>();
  Vote v;
  v.Block = HashOf(0x20);
  v.Height = 7;
  v.Epoch = 9;
  v.ID = AddressOf(0x21);
  v.Signature = crypto::Signature(std::vector<uint8_t>(65, 0x22));
  h->HCC.Votes->AddVote(v);
  h->HCC.BlockHash = HashOf(0x20);
  if (aggregates) {
    h->SentrixVotes = SentrixAggregate();
    h->OstrelVotes = OstrelAggregate();
  }
  h->TxHash = HashOf(0x50);
  h->ReceiptHash = HashOf(0x60);
  for (size_t i = 0; i < h->Bloom.size(); ++i) h->Bloom[i] = static_cast<uint8_t>(i * 3);
  h->StateHash = HashOf(0x70);
  h->Timestamp = mpz_class(1700000000);
  h->Proposer = AddressOf(0x80);
  h->Signature = crypto::Signature(std::vector<uint8_t>(65, 0x90));
  return h;
}

inline std::vector<uint8_t> Encode(const auto& v) {
  auto b = rlp::EncodeToBytes(v);
  EXPECT_TRUE(b) << (b ? "" : b.error().message());
  return b ? *b : std::vector<uint8_t>{};
}

// A secp256k1 key made once for the signing tests.
inline const crypto::PrivateKey& TestKey() {
  static const crypto::PrivateKey key = [] {
    std::vector<uint8_t> secret(32, 0);
    secret[31] = 0x2a;
    secret[0] = 0x11;
    auto k = crypto::PrivateKeyFromBytes(secret);
    EXPECT_TRUE(k);
    return *k;
  }();
  return key;
}

// Signs h with TestKey, which it names as the proposer.
inline void SignHeader(BlockHeader& h) {
  h.Proposer = TestKey().PublicKey().Address();
  auto sig = TestKey().Sign(h.SignBytes());
  ASSERT_TRUE(sig);
  h.SetSignature(*sig);
}

}  // namespace corvex::core::blocktest
