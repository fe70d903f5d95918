// JsonFields: reads the members of one JSON object into a record's fields, in the forms
// this package's records use, keeping the first failure. Members are found as
// core::json::Member finds them; a missing or null member leaves its field unchanged.
//
//   JsonFields in(j, "ReleaseFundTx");
//   in.Object("fee", &tx.Fee);
//   in.Quoted("reserve_sequence", &tx.ReserveSequence);
//   if (Status st = in.Done(); !st) return st;
//
// Thread safety: a reader belongs to one thread; *j must outlive it.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/common/bytes.h"
#include "chain/core/json.h"
#include "chain/crypto/keys/keys.h"
#include "platform/error/error.h"

namespace corvex::ledger::types {

class JsonFields {
 public:
  // record: the record's name in error texts ("SendTx"). A value that is neither an
  // object nor null fails at once; null reads as an object without members.
  JsonFields(const nlohmann::ordered_json& j, std::string_view record);
  JsonFields(const JsonFields&) = delete;
  JsonFields& operator=(const JsonFields&) = delete;

  // A record with UnmarshalJSON(const ordered_json&).
  template <typename T>
  void Object(std::string_view key, T* out) {
    if (const auto* v = Take(key)) Keep(out->UnmarshalJSON(*v));
  }
  // A JSON array of such records.
  template <typename T>
  void Objects(std::string_view key, std::vector<T>* out) {
    const auto* v = Take(key);
    if (v == nullptr) return;
    if (!v->is_array()) return Keep(TypeError(*v, key, "[]types.record"));
    std::vector<T> items(v->size());
    for (size_t i = 0; i < v->size() && err_.ok(); ++i) Keep(items[i].UnmarshalJSON((*v)[i]));
    if (err_.ok()) *out = std::move(items);
  }
  // A value with a text form of its own (Address), read by UnmarshalJSON(string_view).
  template <typename T>
  void Text(std::string_view key, T* out) {
    if (const auto* v = Take(key)) Keep(core::json::ReadText(*v, out));
  }
  // A u64 as a quoted decimal ("Uint64 must be formatted as string").
  void Quoted(std::string_view key, uint64_t* out);
  // A big integer as a quoted decimal ("Big number must be formatted as string").
  void QuotedBig(std::string_view key, mpz_class* out);
  // A whole JSON number from 0 to max; type names it in the error.
  void Number(std::string_view key, uint64_t max, std::string_view type, uint64_t* out);
  // A string.
  void String(std::string_view key, std::string* out);
  void Strings(std::string_view key, std::vector<std::string>* out);
  // Base64 byte strings.
  void Base64(std::string_view key, common::Bytes* out);
  // "0x" hex; null makes it absent.
  void Signature(std::string_view key, std::optional<crypto::Signature>* out);
  // A value without JSON content: an object makes it present (and empty), null absent.
  template <typename T>
  void Opaque(std::string_view key, std::optional<T>* out) {
    const auto* v = core::json::Member(*j_, key);
    if (!err_.ok() || v == nullptr) return;
    if (v->is_null()) {
      out->reset();
    } else if (v->is_object()) {
      out->emplace();
    } else {
      Keep(TypeError(*v, key, "struct"));
    }
  }

  Status Done() const;

 private:
  // The member to read, or null when it is missing or null or a failure is kept.
  const nlohmann::ordered_json* Take(std::string_view key);
  void Keep(const Status& st);
  void Keep(Error e);
  Error TypeError(const nlohmann::ordered_json& v, std::string_view key,
                  std::string_view type) const;

  const nlohmann::ordered_json* j_;
  std::string record_;
  Error err_;
};

// The writers' halves of the forms above.
std::string Base64Text(const common::Bytes& b);
// "0x" hex of the signature, or null when absent.
nlohmann::ordered_json SignatureJSON(const std::optional<crypto::Signature>& sig);

template <typename T>
nlohmann::ordered_json ObjectsJSON(const std::vector<T>& items) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const T& item : items) a.push_back(item.MarshalJSON());
  return a;
}

}  // namespace corvex::ledger::types
