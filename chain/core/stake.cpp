/*
 * Carries a stake behind one holder from deposit to return, and turns stakes and holders into text
 * and JSON. A stake starts with InvalidReturnHeight, grows through further deposits, gets its
 * return height when it is withdrawn, and leaves the list once it is returned at or after that
 * height. Each of these changes finds its stake through FindSource, which takes the first match.
 * JSON is read through StakeJSON, which holds the return height as a big integer, and both readers
 * fill a temporary first, so a failure part way leaves the target as it was.
 */
#include "chain/core/stake.h"

#include <fmt/format.h>

#include <algorithm>

#include "chain/common/json_number.h"
#include "chain/core/json.h"

namespace corvex::core {

namespace {

// Reads a quoted decimal big integer, the form amounts and heights take in JSON.
Status ReadJSONBig(const nlohmann::ordered_json& j, mpz_class* out) {
  // A bare JSON number is refused even if it is small: "5" in quotes is read, 5 is an error.
  if (!j.is_string()) return Fail(common::ErrJSONBigNotString);
  common::JSONBig v;
  if (Status st = v.UnmarshalText(j.get_ref<const std::string&>()); !st) return st;
  *out = v.value;
  return {};
}

// Skips null entries and gives end() when nothing matches. The iterator points into the caller's
// vector, so it must not be used after a push_back or erase there.
std::vector<std::shared_ptr<Stake>>::iterator FindSource(
    std::vector<std::shared_ptr<Stake>>& stakes, const common::Address& source) {
  return std::find_if(stakes.begin(), stakes.end(),
                      [&](const std::shared_ptr<Stake>& s) { return s && s->Source == source; });
}

}  // namespace

std::string Stake::String() const {
  return fmt::format("{{Source: {}, Amount: {}, Withdrawn: {}, ReturnHeight: {}}}", Source.Hex(),
                     Amount.get_str(), Withdrawn, ReturnHeight);
}

nlohmann::ordered_json Stake::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["source"] = Source.MarshalText();
  // Quoted because many JSON readers hold numbers as doubles, which are exact for integers only up
  // to 2^53.
  j["amount"] = Amount.get_str();
  j["withdrawn"] = Withdrawn;
  j["return_height"] = std::to_string(ReturnHeight);
  return j;
}

Status Stake::UnmarshalJSON(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return Fail(json::ValueTypeError(j, "core.StakeJSON"));
  StakeJSON sj;
  // A missing or null member keeps the StakeJSON default, such as 0 for the amount and false for
  // withdrawn. Only return_height is required.
  if (const auto* it = json::Member(j, "source"); it && !it->is_null()) {
    if (Status st = json::ReadText(*it, &sj.Source); !st) return st;
  }
  if (const auto* it = json::Member(j, "amount"); it && !it->is_null()) {
    if (Status st = ReadJSONBig(*it, &sj.Amount); !st) return st;
  }
  if (const auto* it = json::Member(j, "withdrawn"); it && !it->is_null()) {
    if (!it->is_boolean()) return Fail(json::FieldTypeError(*it, "StakeJSON.withdrawn", "bool"));
    sj.Withdrawn = it->get<bool>();
  }
  // A stake without a return height has no sound reading (0 would make a fresh stake
  // look returnable at once), so it is refused.
  const auto* it = json::Member(j, "return_height");
  if (it == nullptr || it->is_null()) return Fail("core: stake JSON lacks \"return_height\"");
  if (Status st = ReadJSONBig(*it, &sj.ReturnHeight); !st) return st;
  *this = sj.Stake();
  return {};
}

core::Stake StakeJSON::Stake() const {
  // Inside StakeJSON the plain name Stake means this method, so the type needs its namespace.
  core::Stake s;
  s.Source = Source;
  s.Amount = Amount;
  s.Withdrawn = Withdrawn;
  // The low 64 bits, as a big integer's Uint64 gives them (two's complement for a
  // negative value).
  mpz_class mod = ReturnHeight % (mpz_class(1) << 64);
  // GMP's remainder takes the sign of the dividend: -1 stays -1 here and becomes 2^64 - 1, while
  // 2^64 + 5 has already become 5.
  if (mod < 0) mod += mpz_class(1) << 64;
  // Read in two 32-bit halves because get_ui returns an unsigned long, which has only 32 bits on
  // some platforms.
  mpz_class hi = mod >> 32, lo = mod & mpz_class(0xffffffffu);
  s.ReturnHeight = (static_cast<uint64_t>(hi.get_ui()) << 32) | static_cast<uint64_t>(lo.get_ui());
  return s;
}

StakeJSON NewStakeJSON(const Stake& s) {
  StakeJSON j;
  j.Source = s.Source;
  j.Amount = s.Amount;
  j.Withdrawn = s.Withdrawn;
  // The reverse of the split in StakeJSON::Stake, again because unsigned long may be too narrow
  // for the whole height.
  mpz_class h = static_cast<unsigned long>(s.ReturnHeight >> 32);
  h <<= 32;
  h += static_cast<unsigned long>(s.ReturnHeight & 0xffffffffu);
  j.ReturnHeight = h;
  return j;
}

std::shared_ptr<Stake> NewStake(const common::Address& source, const mpz_class& amount) {
  auto s = std::make_shared<Stake>();
  s->Source = source;
  s->Amount = amount;
  s->Withdrawn = false;
  s->ReturnHeight = InvalidReturnHeight;
  return s;
}

std::shared_ptr<StakeHolder> NewStakeHolder(const common::Address& holder,
                                            std::vector<std::shared_ptr<Stake>> stakes) {
  auto h = std::make_shared<StakeHolder>();
  h->Holder = holder;
  // Only the vector is moved: the holder shares the Stake objects with whoever else has pointers
  // to them.
  h->Stakes = std::move(stakes);
  return h;
}

mpz_class StakeHolder::TotalStake() const {
  mpz_class total = 0;
  for (const auto& s : Stakes) {
    if (s && !s->Withdrawn) total += s->Amount;
  }
  return total;
}

Expected<std::shared_ptr<Stake>> StakeHolder::getStake(const common::Address& source,
                                                       bool withdrawnOnly) const {
  // With withdrawnOnly the scan goes on past a stake that matches the source but is not withdrawn.
  for (const auto& s : Stakes) {
    if (s && s->Source == source && (!withdrawnOnly || s->Withdrawn)) return s;
  }
  return Fail(fmt::format("Cannot get stake for: {}", source.Hex()));
}

Status StakeHolder::depositStake(const common::Address& source, const mpz_class& amount) {
  // Zero passes, and for a new source it creates a stake with amount 0.
  if (amount < 0) return Fail(fmt::format("Invalid stake: {}", amount.get_str()));
  auto it = FindSource(Stakes, source);
  if (it != Stakes.end()) {
    // Adding to a withdrawn stake would let the new amount leave at the old return height, without
    // a locking period of its own.
    if ((*it)->Withdrawn) {
      return Fail(fmt::format("Cannot deposit during the withdrawal locking period for: {}",
                              source.Hex()));
    }
    (*it)->Amount += amount;
    return {};
  }
  Stakes.push_back(NewStake(source, amount));
  return {};
}

Expected<std::shared_ptr<Stake>> StakeHolder::withdrawStake(const common::Address& source,
                                                            uint64_t currentHeight) {
  auto it = FindSource(Stakes, source);
  if (it == Stakes.end()) {
    return Fail(fmt::format("Cannot withdraw, no matched stake source address found: {}",
                            source.Hex()));
  }
  // A second withdrawal would overwrite the return height and start the locking period again.
  if ((*it)->Withdrawn) {
    return Fail(fmt::format("Already withdrawn, cannot withdraw again for source: {}",
                            source.Hex()));
  }
  (*it)->Withdrawn = true;
  // The sum wraps only for heights within 28800 of 2^64, which no chain reaches.
  (*it)->ReturnHeight = currentHeight + ReturnLockingPeriod;
  return *it;
}

Expected<std::shared_ptr<Stake>> StakeHolder::returnStake(const common::Address& source,
                                                          uint64_t currentHeight) {
  auto it = FindSource(Stakes, source);
  if (it == Stakes.end()) {
    return Fail(fmt::format("Cannot return, no matched stake source address found: {}",
                            source.Hex()));
  }
  if (!(*it)->Withdrawn) return Fail("Cannot return, stake not withdrawn yet");
  // The return height itself is enough: a withdrawal at 100 gives 28900, so 28899 is refused and
  // 28900 passes.
  if (currentHeight < (*it)->ReturnHeight) {
    return Fail(fmt::format("Cannot return, current height: {}, return height: {}",
                            currentHeight, (*it)->ReturnHeight));
  }
  // The pointer is copied first, since erase drops the list's own reference and invalidates the
  // iterator.
  std::shared_ptr<Stake> s = *it;
  Stakes.erase(it);
  return s;
}

std::string StakesString(const std::vector<std::shared_ptr<Stake>>& stakes) {
  std::string out = "[";
  for (size_t i = 0; i < stakes.size(); ++i) {
    if (i) out += ' ';
    out += stakes[i] ? stakes[i]->String() : "<nil>";
  }
  out += ']';
  return out;
}

std::string StakeHolder::String() const {
  return fmt::format("{{holder: {}, stakes :{}}}", Holder.Hex(), StakesString(Stakes));
}

nlohmann::ordered_json StakeHolder::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["Holder"] = Holder.MarshalText();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // A null entry is written as JSON null, which keeps the positions of the others.
  for (const auto& s : Stakes) list.push_back(s ? s->MarshalJSON() : nlohmann::ordered_json());
  j["Stakes"] = std::move(list);
  return j;
}

Status StakeHolder::UnmarshalJSON(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return Fail(json::ValueTypeError(j, "core.StakeHolder"));
  StakeHolder h;
  if (const auto* it = json::Member(j, "Holder"); it && !it->is_null()) {
    if (Status st = json::ReadText(*it, &h.Holder); !st) return st;
  }
  if (const auto* it = json::Member(j, "Stakes"); it && !it->is_null()) {
    if (!it->is_array()) return Fail(json::FieldTypeError(*it, "StakeHolder.Stakes", "[]*core.Stake"));
    for (const auto& e : *it) {
      auto s = std::make_shared<Stake>();
      // One bad element fails the whole holder, and a null element counts as bad because a stake
      // must be an object.
      if (Status st = s->UnmarshalJSON(e); !st) return st;
      h.Stakes.push_back(std::move(s));
    }
  }
  *this = std::move(h);
  return {};
}

}  // namespace corvex::core
