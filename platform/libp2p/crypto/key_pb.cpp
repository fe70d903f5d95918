/*
 * Writes and reads the two-field protobuf container around a key. Decoding walks the message with
 * a field table and records which fields came, then refuses a container that lacks one.
 */
#include "platform/libp2p/crypto/key_pb.h"

#include <fmt/format.h>

#include "platform/protowire/table.h"
#include "platform/protowire/writer.h"

namespace corvex::libp2p::crypto {

namespace pw = corvex::protowire;

namespace {
// The callback in DecodeKeyContainer gets the position in this table, not the field number, so the
// order matters.
constexpr pw::FieldSpec kFields[] = {
    {1, pw::WireType::kVarint, "Type"},
    {2, pw::WireType::kBytes, "Data"},
};
}  // namespace

std::vector<uint8_t> EncodeKeyContainer(uint64_t type, std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  out.reserve(pw::VarintFieldSize(1, type) + pw::BytesFieldSize(2, data.size()));
  pw::Writer w(&out);
  w.Varint(1, type);
  w.Bytes(2, data);
  return out;
}

Expected<KeyContainer> DecodeKeyContainer(std::span<const uint8_t> in, std::string_view message) {
  const pw::MessageSpec spec{message, kFields};
  KeyContainer k;
  bool have_type = false, have_data = false;
  auto st = pw::DecodeMessage(in, spec, [&](int index, const pw::Field& f) -> Status {
    if (index == 0) {
      k.type = f.value;
      have_type = true;
    } else if (index == 1) {
      k.data = f.bytes;
      have_data = true;
    }
    return {};
  });
  if (!st) return Fail(st.error());
  // Flags are needed because type 0 is a valid value, RSA. If both fields are absent, the error
  // names Type.
  if (!have_type || !have_data) {
    return Fail(fmt::format("proto: required field {} not set in {}", have_type ? "Data" : "Type",
                            message));
  }
  return k;
}

}  // namespace corvex::libp2p::crypto
