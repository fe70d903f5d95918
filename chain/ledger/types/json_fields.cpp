/*
 * Reads JSON members into typed fields and remembers the first error. Most readers go through
 * Take, which yields nothing once an error is kept, so later calls turn into no-ops and the caller
 * can check Done once at the end. Fields read before the failure keep their new values, so a
 * caller that must not change on failure reads into a temporary record.
 */
#include "chain/ledger/types/json_fields.h"

#include <fmt/format.h>

#include "chain/common/json_number.h"

namespace corvex::ledger::types {

namespace {

// Strips the quotes of a JSON string text made by one of the MarshalJSON of common.
std::string Unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

JsonFields::JsonFields(const nlohmann::ordered_json& j, std::string_view record)
    : j_(&j), record_(record) {
  // A wrong top-level type is kept as the first error, so Take returns before it looks for members
  // in, say, a string or an array.
  if (!j.is_object() && !j.is_null())
    err_ = core::json::ValueTypeError(j, fmt::format("types.{}", record_));
}

const nlohmann::ordered_json* JsonFields::Take(std::string_view key) {
  if (!err_.ok()) return nullptr;
  const auto* v = core::json::Member(*j_, key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

void JsonFields::Keep(const Status& st) {
  // Later errors are dropped, so Done reports the failure met first in call order.
  if (!st && err_.ok()) err_ = st.error();
}

void JsonFields::Keep(Error e) {
  if (err_.ok()) err_ = std::move(e);
}

Error JsonFields::TypeError(const nlohmann::ordered_json& v, std::string_view key,
                            std::string_view type) const {
  return core::json::FieldTypeError(v, fmt::format("{}.{}", record_, key), type);
}

void JsonFields::Quoted(std::string_view key, uint64_t* out) {
  const auto* v = Take(key);
  if (v == nullptr) return;
  if (!v->is_string()) return Keep(common::ErrJSONUint64NotString);
  common::JSONUint64 n;
  Status st = n.UnmarshalText(v->get_ref<const std::string&>());
  // The field is written only after a successful parse; a bad number leaves it as it was.
  if (st) *out = n.value;
  Keep(st);
}

void JsonFields::QuotedBig(std::string_view key, mpz_class* out) {
  const auto* v = Take(key);
  if (v == nullptr) return;
  if (!v->is_string()) return Keep(common::ErrJSONBigNotString);
  common::JSONBig n;
  Status st = n.UnmarshalText(v->get_ref<const std::string&>());
  if (st) *out = std::move(n.value);
  Keep(st);
}

void JsonFields::Number(std::string_view key, uint64_t max, std::string_view type, uint64_t* out) {
  const auto* v = Take(key);
  if (v == nullptr) return;
  Keep(core::json::ReadUint(*v, fmt::format("{}.{}", record_, key), type, max, out));
}

void JsonFields::String(std::string_view key, std::string* out) {
  const auto* v = Take(key);
  if (v == nullptr) return;
  if (!v->is_string()) return Keep(TypeError(*v, key, "string"));
  *out = v->get<std::string>();
}

void JsonFields::Strings(std::string_view key, std::vector<std::string>* out) {
  const auto* v = Take(key);
  if (v == nullptr) return;
  if (!v->is_array()) return Keep(TypeError(*v, key, "[]string"));
  // Collected aside so that a bad element leaves *out untouched: ["a", 1] fails on the 1 and does
  // not store "a".
  std::vector<std::string> items;
  for (const auto& e : *v) {
    if (!e.is_string()) return Keep(TypeError(e, key, "string"));
    items.push_back(e.get<std::string>());
  }
  *out = std::move(items);
}

void JsonFields::Base64(std::string_view key, common::Bytes* out) {
  const auto* v = Take(key);
  if (v == nullptr) return;
  common::Bytes b;
  // The value is turned back into JSON text, quotes included, because this is the form
  // UnmarshalJSON takes here.
  Status st = b.UnmarshalJSON(core::json::Dump(*v));
  if (st) *out = std::move(b);
  Keep(st);
}

void JsonFields::Signature(std::string_view key, std::optional<crypto::Signature>* out) {
  // Take is bypassed because it treats null like a missing member, while here null clears the
  // signature and a missing member leaves it alone. The check for an earlier error therefore has
  // to be repeated.
  if (!err_.ok()) return;
  const auto* v = core::json::Member(*j_, key);
  if (v == nullptr) return;
  if (v->is_null()) {
    out->reset();
    return;
  }
  crypto::Signature sig;
  Status st = sig.UnmarshalJSON(core::json::Dump(*v));
  if (st) *out = std::move(sig);
  Keep(st);
}

Status JsonFields::Done() const {
  if (!err_.ok()) return Fail(err_);
  return {};
}

std::string Base64Text(const common::Bytes& b) { return Unquote(b.MarshalJSON()); }

nlohmann::ordered_json SignatureJSON(const std::optional<crypto::Signature>& sig) {
  if (!sig) return nullptr;
  return Unquote(sig->MarshalJSON());
}

}  // namespace corvex::ledger::types
