// Reading and writing the chain records' JSON forms the way the network's other nodes
// read them: a member is found by its exact name, else by the first name equal to it
// ignoring ASCII case; a null member leaves a field as it was; a member of the wrong JSON
// type fails with the decoder's text, which names the record's field and its type.
//
// Thread safety: free functions over values the caller owns.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace corvex::core::json {

using nlohmann::ordered_json;

// Whole numbers beyond 64 bits (a header's Timestamp may be one) have no exact form in
// an ordered_json, whose other numbers are 64-bit integers or doubles. Here they travel
// as a binary value of subtype kBigIntegerSubtype holding the decimal digits (with "-"
// when negative): Parse makes one of every integer literal beyond 64 bits, Dump writes
// its digits as a bare JSON number, and BigIntegerDigits reads them. No JSON text gives
// a binary value, so the tag is unambiguous; nlohmann's own dump would show it as bytes.
inline constexpr uint64_t kBigIntegerSubtype = 0x42;
// The tagged value for digits ("-"? then one or more decimal digits).
ordered_json BigInteger(std::string_view digits);
// The digits of a tagged value; null when v is anything else.
const std::vector<uint8_t>* BigIntegerDigits(const ordered_json& v);

// The compact text of j; invalid UTF-8 in strings is replaced, never thrown. Big
// integers are written as their digits.
std::string Dump(const ordered_json& j);

// The value of a JSON text, with integers beyond 64 bits kept exactly as big integers
// (an integer beyond a double's range is refused, as the parser refuses such numbers).
// Fails with "json: " and the parser's message.
Expected<ordered_json> Parse(std::string_view text);

// The member that the field `key` decodes from, or null when there is none.
const ordered_json* Member(const ordered_json& obj, std::string_view key);

// "json: cannot unmarshal <kind> into Go struct field <field> of type <type>", where
// kind is "string", "bool", "array", "object" or "number <text>".
Error FieldTypeError(const ordered_json& v, std::string_view field, std::string_view type);
// "json: cannot unmarshal <kind> into Go value of type <type>"
Error ValueTypeError(const ordered_json& v, std::string_view type);

// A whole JSON number from 0 to max into *out; null leaves *out unchanged. Anything else
// (a fraction, a negative number, another kind) fails with FieldTypeError(field, type).
Status ReadUint(const ordered_json& v, std::string_view field, std::string_view type,
                uint64_t max, uint64_t* out);

// A value whose JSON form is a string of its own (hashes, addresses, signatures), read
// by its UnmarshalJSON, which refuses other kinds with its own text.
template <typename T>
Status ReadText(const ordered_json& v, T* out) {
  return out->UnmarshalJSON(Dump(v));
}

// A list of whole numbers from 0 to 2^32 - 1 (multipliers); null makes it empty. Another
// kind, or an element out of range, fails naming field and "[]uint32" or "uint32".
Status ReadUint32s(const ordered_json& v, std::string_view field, std::vector<uint32_t>* out);

// A list of text values (see ReadText); null makes it empty; another kind fails naming
// field and listType. *out is unchanged on failure.
template <typename T>
Status ReadTextList(const ordered_json& v, std::string_view field, std::string_view listType,
                    std::vector<T>* out) {
  std::vector<T> items;
  if (!v.is_null()) {
    if (!v.is_array()) return Fail(FieldTypeError(v, field, listType));
    items.reserve(v.size());
    for (const ordered_json& e : v) {
      T item;
      if (Status st = ReadText(e, &item); !st) return st;
      items.push_back(std::move(item));
    }
  }
  *out = std::move(items);
  return {};
}

}  // namespace corvex::core::json
