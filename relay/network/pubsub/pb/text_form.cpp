// The shared text-form helpers (text_form.h).
#include "relay/network/pubsub/pb/text_form.h"

#include <charconv>

namespace corvex::relay::network::pubsub::pb::text {

void Quote(std::string* out, std::string_view s) {
  out->push_back('"');
  // The unsigned type keeps bytes from 0x80 up positive, so they fail the printable test and
  // format as \200 to \377.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out->push_back(static_cast<char>(c));
        } else {
          // Three digits are always written, so a digit that follows cannot be read as part of the
          // escape: byte 1 then '2' gives \0012.
          out->append(fmt::format("\\{:03o}", c));
        }
    }
  }
  out->push_back('"');
}

Status ReadEnumJson(std::string_view json, std::string_view enum_name,
                    std::string_view (*name)(int32_t), int32_t max, int32_t* out) {
  // The size check keeps a lone quote from serving as both ends; it falls through to the number
  // branch and fails there.
  if (json.size() >= 2 && json.front() == '"' && json.back() == '"') {
    std::string_view want = json.substr(1, json.size() - 2);
    for (int32_t v = 0; v <= max; v++) {
      if (name(v) == want) {
        *out = v;
        return {};
      }
    }
    return Fail(fmt::format("unrecognized enum value {} for enum {}", json, enum_name));
  }
  int32_t v = 0;
  auto [end, ec] = std::from_chars(json.data(), json.data() + json.size(), v);
  // Comparing end rejects trailing text such as 12x, and ec catches overflow. The number is not
  // checked against max.
  if (ec != std::errc() || end != json.data() + json.size() || json.empty()) {
    return Fail(fmt::format("cannot unmarshal {} into enum {}", json, enum_name));
  }
  *out = v;
  return {};
}

}  // namespace corvex::relay::network::pubsub::pb::text
