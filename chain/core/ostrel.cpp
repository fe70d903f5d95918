/*
 * Creates single votes, checks them and prints them. OstrelSignBytes turns a block hash into the
 * signed message, and both Validate and the aggregate check verify against it, so a change to
 * those bytes would invalidate existing signatures.
 */
#include "chain/core/ostrel.h"

#include <fmt/format.h>

#include <chrono>

#include "chain/common/bytes.h"
#include "chain/core/logger.h"

namespace corvex::core {

// Given as text because 10^22 is beyond a 64-bit integer.
const mpz_class MinOstrelStakeDeposit("10000000000000000000000");   // 10,000 × 10^18
const mpz_class MaxOstrelStakeDeposit("500000000000000000000000");  // 500,000 × 10^18

std::vector<uint8_t> OstrelSignBytes(const common::Hash& block) {
  // A record of one fixed-size field always encodes; a failure here is a broken codec.
  auto b = rlp::EncodeToBytes(OstrelBlsSigMsg{block});
  if (!b) Logger().Panic(fmt::format("Failed to encode OstrelBlsSigMsg: {}", b.error().message()));
  return std::move(*b);
}

std::shared_ptr<OstrelVote> NewOstrelVote(const common::Hash& block, uint64_t height,
                                          const common::Address& address,
                                          const crypto::bls::Signature& signature) {
  auto v = std::make_shared<OstrelVote>();
  v->Block = block;
  v->Height = height;
  v->Address = address;
  v->Signature = signature;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // The cast picks a constructor mpz_class has; it offers none for long long, which the seconds
  // count may be.
  v->Timestamp = mpz_class(static_cast<long>(now));
  return v;
}

common::Result OstrelVote::Validate(const crypto::bls::PublicKey& pubkey) const {
  // Must come first, since the check below dereferences the optional.
  if (!Signature || Signature->IsEmpty()) {
    return common::Result::Errorf("signature cannot be nil");
  }
  if (!Signature->Verify(OstrelSignBytes(Block), pubkey)) {
    return common::Result::Errorf("ostrel vote signature validation failed");
  }
  return common::OK();
}

// Two votes that differ only in their signatures print the same text.
std::string OstrelVote::String() const {
  // The text shows what the vote signs, not the signature itself.
  common::Bytes sign_bytes(OstrelSignBytes(Block));
  return fmt::format(
      "OstrelVote{{Block: {}, Height: {}, Address: {}, Signature: {}, CreationTimestamp: {}}}",
      Block.Hex(), Height, Address.Hex(), sign_bytes.String(),
      Timestamp ? Timestamp->get_str() : std::string("<nil>"));
}

}  // namespace corvex::core
