/*
 * Converts logs and balance changes to and from JSON. Both readers fill a local record and move it
 * into *this only at the end, so a failure at any member leaves the target unchanged. JsonFields
 * handles the common forms, and members with a form of their own are looked up in j directly.
 */
#include "chain/ledger/types/log.h"

#include "chain/common/json_number.h"
#include "chain/ledger/types/json_fields.h"

namespace corvex::ledger::types {

using nlohmann::ordered_json;

ordered_json Log::MarshalJSON() const {
  ordered_json j = ordered_json::object();
  j["address"] = Address.MarshalText();
  ordered_json topics = ordered_json::array();
  for (const common::Hash& t : Topics) topics.push_back(t.Hex());
  j["topics"] = topics;
  j["data"] = Base64Text(Data);
  return j;
}

Status Log::UnmarshalJSON(const ordered_json& j) {
  Log l;
  JsonFields f(j, "Log");
  f.Text("address", &l.Address);
  // The direct lookup below does not see errors kept in f, so they must be returned first; this
  // also stops a j that is neither an object nor null.
  if (Status st = f.Done(); !st) return st;
  if (const auto* t = core::json::Member(j, "topics"); t && !t->is_null()) {
    if (Status st = core::json::ReadTextList(*t, "Log.topics", "[]common.Hash", &l.Topics); !st)
      return st;
  }
  f.Base64("data", &l.Data);
  if (Status st = f.Done(); !st) return st;
  *this = std::move(l);
  return {};
}

ordered_json BalanceChange::MarshalJSON() const {
  ordered_json j = ordered_json::object();
  j["address"] = Address.MarshalText();
  j["token_type"] = TokenType;
  j["is_negative"] = IsNegative;
  // With a 64-bit unsigned long, 18446744073709551615 is written as a number and
  // 18446744073709551616 as a string. UnmarshalJSON accepts both.
  if (Delta.fits_ulong_p() && sgn(Delta) >= 0) {
    j["delta"] = static_cast<uint64_t>(Delta.get_ui());
  } else {
    j["delta"] = Delta.get_str(10);
  }
  return j;
}

Status BalanceChange::UnmarshalJSON(const ordered_json& j) {
  BalanceChange b;
  JsonFields f(j, "BalanceChange");
  f.Text("address", &b.Address);
  f.Number("token_type", UINT64_MAX, "uint64", &b.TokenType);
  if (Status st = f.Done(); !st) return st;
  if (const auto* v = core::json::Member(j, "is_negative"); v && !v->is_null()) {
    if (!v->is_boolean())
      return Fail(core::json::FieldTypeError(*v, "BalanceChange.is_negative", "bool"));
    b.IsNegative = v->get<bool>();
  }
  if (const auto* v = core::json::Member(j, "delta"); v && !v->is_null()) {
    if (v->is_string()) {
      common::JSONBig n;
      if (Status st = n.UnmarshalText(v->get_ref<const std::string&>()); !st) return st;
      // The sign is carried by IsNegative, so a delta of "-5" is refused.
      if (sgn(n.value) < 0)
        return Fail(core::json::FieldTypeError(*v, "BalanceChange.delta", "big.Int"));
      b.Delta = n.value;
    } else {
      uint64_t d = 0;
      if (Status st = core::json::ReadUint(*v, "BalanceChange.delta", "big.Int", UINT64_MAX, &d);
          !st)
        return st;
      b.Delta = mpz_class(static_cast<unsigned long>(d));
    }
  }
  *this = std::move(b);
  return {};
}

}  // namespace corvex::ledger::types
