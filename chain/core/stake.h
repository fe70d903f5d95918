// Stake and StakeHolder: an amount that one account (the source) has put behind another
// (the holder), and the stakes collected behind one holder, with the rules for
// depositing, withdrawing and returning them.
//
// A holder has at most one stake per source: a further deposit from the same source adds
// to the stake already there. A withdrawn stake stays in the list, no longer counted by
// TotalStake, until it is returned ReturnLockingPeriod blocks later.
//
// RLP: a Stake is [Source, Amount, Withdrawn, ReturnHeight] (Holder is not written); a
// StakeHolder is [Holder, [Stake...]]. JSON: see MarshalJSON below.
//
// Thread safety: plain records without locks; a holder is changed by one thread at a time.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chain/common/address.h"
#include "chain/rlp/rlp.h"
#include "platform/error/error.h"

namespace corvex::core {

// What a deposit transaction stakes for.
using StakePurpose = uint8_t;
inline constexpr StakePurpose StakeForValidator = 0;
inline constexpr StakePurpose StakeForSentrix = 1;
inline constexpr StakePurpose StakeForOstrel = 2;

// Blocks between a withdrawal and the height from which the stake may be returned.
inline constexpr uint64_t ReturnLockingPeriod = 28800;
// The return height of a stake that has not been withdrawn.
inline constexpr uint64_t InvalidReturnHeight = std::numeric_limits<uint64_t>::max();

struct Stake {
  common::Address Holder;  // filled in by whoever keeps the stake; never serialised
  common::Address Source;
  mpz_class Amount;  // wei
  bool Withdrawn = false;
  uint64_t ReturnHeight = InvalidReturnHeight;

  // "{Source: <address>, Amount: <decimal>, Withdrawn: <true|false>, ReturnHeight: <n>}"
  std::string String() const;
  // {"source": "0x..." lower case, "amount": "<decimal>", "withdrawn": bool,
  //  "return_height": "<decimal>"}
  nlohmann::ordered_json MarshalJSON() const;
  // The inverse; Holder becomes zero. A missing or null "return_height" is refused, as
  // are members of the wrong type; the stake is unchanged on failure.
  Status UnmarshalJSON(const nlohmann::ordered_json& j);
};
CORVEX_RLP_RECORD(Stake, "core.Stake", (Holder, "-"), Source, Amount, Withdrawn, ReturnHeight);

// The JSON shape of a stake, with the return height as a big integer.
struct StakeJSON {
  common::Address Source;
  mpz_class Amount;
  bool Withdrawn = false;
  mpz_class ReturnHeight;

  // Back to a stake: zero holder, the return height's low 64 bits.
  core::Stake Stake() const;
};
StakeJSON NewStakeJSON(const Stake& s);

// {source, amount, not withdrawn, InvalidReturnHeight}
std::shared_ptr<Stake> NewStake(const common::Address& source, const mpz_class& amount);

struct StakeHolder {
  common::Address Holder;
  // In the order in which they were made; a stake returned and deposited again goes to
  // the end.
  std::vector<std::shared_ptr<Stake>> Stakes;

  // The sum of the amounts not withdrawn, as a new number.
  mpz_class TotalStake() const;

  // The operations below look for a source by scanning Stakes from the start and taking
  // the first stake with it. Each failure leaves the holder unchanged.

  // The source's stake; with withdrawnOnly, only a withdrawn one.
  Expected<std::shared_ptr<Stake>> getStake(const common::Address& source,
                                            bool withdrawnOnly) const;
  // Refuses a negative amount and a deposit while the source's stake is withdrawn; adds
  // to the source's stake or appends a new one.
  Status depositStake(const common::Address& source, const mpz_class& amount);
  // Marks the source's stake withdrawn, returnable from currentHeight + 28800.
  Expected<std::shared_ptr<Stake>> withdrawStake(const common::Address& source,
                                                 uint64_t currentHeight);
  // Removes a withdrawn stake whose return height has been reached and returns it.
  Expected<std::shared_ptr<Stake>> returnStake(const common::Address& source,
                                               uint64_t currentHeight);

  // "{holder: <address>, stakes :<list of stake texts>}"
  std::string String() const;
  // {"Holder": "0x..." lower case, "Stakes": [stake JSON...]}
  nlohmann::ordered_json MarshalJSON() const;
  Status UnmarshalJSON(const nlohmann::ordered_json& j);
};
CORVEX_RLP_RECORD(StakeHolder, "core.StakeHolder", Holder, Stakes);

std::shared_ptr<StakeHolder> NewStakeHolder(const common::Address& holder,
                                            std::vector<std::shared_ptr<Stake>> stakes);

// "[a b c]" of the stakes' text forms, as a holder prints them.
std::string StakesString(const std::vector<std::shared_ptr<Stake>>& stakes);

}  // namespace corvex::core

template <>
struct fmt::formatter<corvex::core::Stake> : corvex::common::StringFormatter<corvex::core::Stake> {
};
template <>
struct fmt::formatter<corvex::core::StakeHolder>
    : corvex::common::StringFormatter<corvex::core::StakeHolder> {};
