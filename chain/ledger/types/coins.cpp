/*
 * Arithmetic, comparison and JSON for the two-token amount. Calculations read an optional amount
 * through OrZero, so an absent one acts as zero and the results hold both amounts; the text and
 * JSON writers look at the optional itself and so keep the difference. Subtraction is addition of
 * the negated value, and IsGTE is a sign test on that result. Results may therefore be negative,
 * and a caller that needs a valid amount must check it.
 */
#include "chain/ledger/types/coins.h"

#include <fmt/format.h>

#include "chain/common/json_number.h"
#include "chain/core/json.h"

namespace corvex::ledger::types {

namespace {

// Returns a reference into v or to the shared static zero, so v must outlive its use.
const mpz_class& OrZero(const std::optional<mpz_class>& v) { return v ? *v : Zero(); }

std::string AmountText(const std::optional<mpz_class>& v) {
  return v ? v->get_str(10) : std::string("<nil>");
}

nlohmann::ordered_json AmountJSON(const std::optional<mpz_class>& v) {
  if (!v) return nullptr;
  return v->get_str(10);
}

Status ReadAmount(const nlohmann::ordered_json& obj, std::string_view key,
                  std::optional<mpz_class>* out) {
  const nlohmann::ordered_json* v = core::json::Member(obj, key);
  if (v == nullptr || v->is_null()) {
    out->reset();
    return {};
  }
  if (!v->is_string()) return Fail(common::ErrJSONBigNotString);
  common::JSONBig b;
  if (Status st = b.UnmarshalText(v->get_ref<const std::string&>()); !st) return st;
  *out = std::move(b.value);
  return {};
}

}  // namespace

// As a function-local static, the value is ready even when another static initialiser asks for it,
// and concurrent first calls construct it once.
const mpz_class& Zero() {
  static const mpz_class v(0);
  return v;
}

const mpz_class& Hundred() {
  static const mpz_class v(100);
  return v;
}

Coins NewCoins(int64_t corvexWei, int64_t zoltWei) {
  Coins c;
  c.CorvexWei = mpz_class(static_cast<signed long>(corvexWei));
  c.ZoltWei = mpz_class(static_cast<signed long>(zoltWei));
  return c;
}

Coins Coins::NoNil() const {
  Coins c;
  c.CorvexWei = OrZero(CorvexWei);
  c.ZoltWei = OrZero(ZoltWei);
  return c;
}

Coins Coins::Plus(const Coins& other) const {
  Coins c;
  // The GMP operators yield lazy expression objects, so the sum is made into an mpz_class before
  // it goes into the optional.
  c.CorvexWei = mpz_class(OrZero(CorvexWei) + OrZero(other.CorvexWei));
  c.ZoltWei = mpz_class(OrZero(ZoltWei) + OrZero(other.ZoltWei));
  return c;
}

Coins Coins::Negative() const {
  Coins c;
  c.CorvexWei = mpz_class(-OrZero(CorvexWei));
  c.ZoltWei = mpz_class(-OrZero(ZoltWei));
  return c;
}

Coins Coins::Minus(const Coins& other) const { return Plus(other.Negative()); }

bool Coins::IsNonnegative() const {
  return sgn(OrZero(CorvexWei)) >= 0 && sgn(OrZero(ZoltWei)) >= 0;
}

// A surplus in one token does not offset a debt in the other: (5, -1) is not positive.
bool Coins::IsPositive() const {
  int c = sgn(OrZero(CorvexWei));
  int z = sgn(OrZero(ZoltWei));
  return c >= 0 && z >= 0 && (c > 0 || z > 0);
}

bool Coins::IsZero() const { return sgn(OrZero(CorvexWei)) == 0 && sgn(OrZero(ZoltWei)) == 0; }

bool Coins::IsEqual(const Coins& other) const {
  return OrZero(CorvexWei) == OrZero(other.CorvexWei) && OrZero(ZoltWei) == OrZero(other.ZoltWei);
}

bool Coins::IsGTE(const Coins& other) const { return Minus(other).IsNonnegative(); }

Coins Coins::CalculatePercentage(uint64_t percentage) const {
  mpz_class p;
  // Imports the value's 8 bytes in native order, which keeps all 64 bits even where unsigned long
  // is narrower.
  mpz_import(p.get_mpz_t(), 1, 1, sizeof(percentage), 0, 0, &percentage);
  auto scale = [&](const mpz_class& v) {
    // Multiplying before dividing keeps the precision: 50% of 7 is 350 / 100 = 3, whereas 7 / 100
    // first would give 0.
    mpz_class q;
    // Hundred is positive, so flooring division is Euclidean division here.
    mpz_fdiv_q(q.get_mpz_t(), mpz_class(v * p).get_mpz_t(), Hundred().get_mpz_t());
    return q;
  };
  Coins c;
  c.CorvexWei = scale(OrZero(CorvexWei));
  c.ZoltWei = scale(OrZero(ZoltWei));
  return c;
}

std::string Coins::String() const {
  return fmt::format("{} CorvexWei, {} ZoltWei", AmountText(CorvexWei), AmountText(ZoltWei));
}

nlohmann::ordered_json Coins::MarshalJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["corvexwei"] = AmountJSON(CorvexWei);
  j["zoltwei"] = AmountJSON(ZoltWei);
  return j;
}

Status Coins::UnmarshalJSON(const nlohmann::ordered_json& j) {
  // null decodes as an object without members: both amounts absent.
  if (!j.is_object() && !j.is_null()) return Fail(core::json::ValueTypeError(j, "types.CoinsJSON"));
  // Fills a local first: if zoltwei fails after corvexwei was read, *this has not been touched.
  Coins c;
  if (j.is_null()) {
    *this = c;
    return {};
  }
  if (Status st = ReadAmount(j, "corvexwei", &c.CorvexWei); !st) return st;
  if (Status st = ReadAmount(j, "zoltwei", &c.ZoltWei); !st) return st;
  *this = std::move(c);
  return {};
}

}  // namespace corvex::ledger::types
