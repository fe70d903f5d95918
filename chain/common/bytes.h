// Bytes: a byte string of any length, the common package's own form.
//
// Its text form (String) is upper-case hex without prefix; in JSON it travels as a
// standard Base64 string (RFC 4648 alphabet, with padding). The "0x" hex form of byte
// strings is hexutil::Bytes (hexutil.h).
//
// A std::vector<uint8_t> has no null state distinct from empty: an empty Bytes writes as
// "" and a JSON null reads as an empty Bytes.
//
// Thread safety: plain value.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "chain/common/string_format.h"
#include "chain/rlp/type_name.h"
#include "platform/error/error.h"

namespace corvex::common {

struct Bytes : std::vector<uint8_t> {
  using std::vector<uint8_t>::vector;
  Bytes() = default;
  explicit Bytes(std::vector<uint8_t> v) : std::vector<uint8_t>(std::move(v)) {}

  // Two upper-case hex digits per byte, no prefix.
  std::string String() const;
  // The JSON text: a Base64 string.
  std::string MarshalJSON() const;
  // From a JSON string of standard Base64, or null (giving an empty string).
  Status UnmarshalJSON(std::string_view json);
};

// Errors of Bytes::UnmarshalJSON.
extern const Error ErrBytesJSON;  // kind: the JSON value is neither a string nor null
extern const Error ErrBase64;     // kind: the string is not standard Base64

void to_json(nlohmann::json& j, const Bytes& b);
void from_json(const nlohmann::json& j, Bytes& b);

// The name RLP error texts give the type, as the network's other nodes print it.
CORVEX_RLP_NAME(Bytes, "common.Bytes");

}  // namespace corvex::common

template <>
struct fmt::formatter<corvex::common::Bytes>
    : corvex::common::StringFormatter<corvex::common::Bytes> {};
