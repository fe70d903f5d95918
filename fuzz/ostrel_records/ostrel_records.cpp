// Ostrel records from peers (votes on the vote channel, aggregates inside headers, pool
// records from the state): every input is decoded as each of OstrelBlsSigMsg, OstrelVote,
// AggregatedOstrelVotes and Ostrel. Decoding must refuse bad bytes with an error; what
// decodes must re-encode to the same bytes (the decoder accepts canonical RLP only), and
// survive the checks, merge, pick, copies and the text and JSON forms.
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "chain/core/ostrel.h"

namespace {

using namespace corvex;
using common::Address;
using crypto::bls::PublicKey;

const crypto::bls::SecretKey& Key() {
  static const crypto::bls::SecretKey k =
      *crypto::bls::GenKey([](std::span<uint8_t> out) -> Expected<size_t> {
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + 1);
        return out.size();
      });
  return k;
}

// Selects every address whose last byte is even, with the one key above (or an empty key
// when the first byte is 0xff, to reach that path too).
class FuzzPool final : public core::OstrelPool {
 public:
  bool Contains(const Address&) override { return true; }
  Status DepositStake(const Address&, const Address&, const mpz_class&, const PublicKey&,
                      uint64_t) override {
    return {};
  }
  std::shared_ptr<core::Ostrel> Get(const Address&) override { return nullptr; }
  std::vector<std::shared_ptr<core::Ostrel>> GetAll(bool) override { return {}; }
  std::vector<PublicKey> GetPubKeys(const std::vector<Address>& addresses) override {
    std::vector<PublicKey> out;
    for (const auto& a : addresses) out.push_back(a[0] == 0xff ? PublicKey() : Key().PublicKey());
    return out;
  }
  int64_t RandomRewardWeight(const common::Hash&, const Address& a) override {
    return (a[19] & 1) == 0;
  }
  void Upsert(const std::shared_ptr<core::Ostrel>&) override {}
  Expected<std::shared_ptr<core::Stake>> WithdrawStake(const Address&, const Address&,
                                                       uint64_t) override {
    return Fail("none");
  }
};

template <class T>
bool DecodeAndReencode(std::span<const uint8_t> in, T* out) {
  auto st = rlp::DecodeBytes(in, out);
  if (!st) {
    if (st.error().message().empty()) __builtin_trap();
    return false;
  }
  auto enc = rlp::EncodeToBytes(*out);
  if (!enc) __builtin_trap();
  if (!std::equal(enc->begin(), enc->end(), in.begin(), in.end())) __builtin_trap();
  return true;
}

void Dump(const nlohmann::ordered_json& j) {
  (void)j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  FuzzPool pool;

  core::OstrelBlsSigMsg msg;
  if (DecodeAndReencode(in, &msg)) {
    if (core::OstrelSignBytes(msg.Block).size() != 34) __builtin_trap();
  }

  core::OstrelVote vote;
  if (DecodeAndReencode(in, &vote)) {
    (void)vote.Validate(Key().PublicKey());
    (void)vote.Validate(PublicKey());
    (void)vote.String();
  }

  core::AggregatedOstrelVotes agg;
  if (DecodeAndReencode(in, &agg)) {
    common::Result r = agg.Validate(&pool);
    if (r.IsOK() && (agg.Addresses.empty() || agg.Multiplies.size() != agg.Addresses.size())) {
      __builtin_trap();
    }
    (void)agg.Abs();
    auto self = agg.Merge(agg);
    if (self && *self) __builtin_trap();  // an aggregate brings nothing new to itself
    core::AggregatedOstrelVotes other{
        agg.Block, {1}, {Address{}}, Key().Sign(core::OstrelSignBytes(agg.Block))};
    if (auto m = agg.Merge(other); m && *m) (void)(*m)->Validate(&pool);
    if (auto m = other.Merge(agg); m && *m) (void)(*m)->String();
    (void)agg.Pick(other);
    auto copy = agg.Copy();
    if (rlp::EncodeToBytes(*copy) != rlp::EncodeToBytes(agg)) __builtin_trap();
    (void)agg.String();
    auto j = agg.MarshalJSON();
    Dump(j);
    core::AggregatedOstrelVotes back;
    if (!back.UnmarshalJSON(j)) __builtin_trap();
    if (back.Addresses != agg.Addresses || back.Multiplies != agg.Multiplies) __builtin_trap();
  }

  core::Ostrel ostrel;
  if (DecodeAndReencode(in, &ostrel)) {
    (void)ostrel.String();
    (void)ostrel.TotalStake();
    auto j = ostrel.MarshalJSON();
    Dump(j);
    core::Ostrel back;
    if (!back.UnmarshalJSON(j)) __builtin_trap();
    if (ostrel.StakeHolder && !ostrel.StakeHolder->Stakes.empty()) {
      const Address source =
          ostrel.StakeHolder->Stakes[0] ? ostrel.StakeHolder->Stakes[0]->Source : Address{};
      (void)ostrel.GetStake(source, false);
      (void)ostrel.WithdrawStake(source, 10);
      (void)ostrel.ReturnStake(source, 10 + core::ReturnLockingPeriod);
      (void)ostrel.DepositStake(source, mpz_class(1));
    }
  }
  return 0;
}
