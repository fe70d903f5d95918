/*
 * Builds the decode errors whose text depends on the input: each function ties one of the fixed
 * kErr kinds to a message that names the record, field or number concerned.
 */
#include "platform/protowire/table.h"

#include <fmt/format.h>

namespace corvex::protowire {

Error EndGroupNonGroupError(std::string_view message) {
  return Error::OfKind(kErrEndGroupNonGroup,
                       fmt::format("proto: {}: wiretype end group for non-group", message));
}

// `wire_type` is the whole key when the spec sets tag_error_shows_key, so it can exceed 7.
Error IllegalTagError(std::string_view message, int32_t number, uint64_t wire_type) {
  return Error::OfKind(kErrIllegalTag, fmt::format("proto: {}: illegal tag {} (wire type {})",
                                                   message, number, wire_type));
}

Error WrongWireTypeError(uint64_t wire_type, std::string_view field) {
  return Error::OfKind(kErrWrongWireType,
                       fmt::format("proto: wrong wireType = {} for field {}", wire_type, field));
}

Error IllegalWireTypeError(uint64_t wire_type) {
  return Error::OfKind(kErrIllegalWireType, fmt::format("proto: illegal wireType {}", wire_type));
}

}  // namespace corvex::protowire
