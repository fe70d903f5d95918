// The key containers on the wire, shared by PublicKey and PrivateKey:
//   message PublicKey  { required KeyType Type = 1; required bytes Data = 2; }
//   message PrivateKey { required KeyType Type = 1; required bytes Data = 2; }
// Written as 08 <type> 12 <varint len> <data>; read with any field order, repeats (the last
// wins, as protobuf merges) and unknown fields skipped, but both fields must be present.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace corvex::libp2p::crypto {

struct KeyContainer {
  uint64_t type = 0;
  std::span<const uint8_t> data;  // points into the decoded input
};

std::vector<uint8_t> EncodeKeyContainer(uint64_t type, std::span<const uint8_t> data);
// `message` names the container in errors ("PublicKey" or "PrivateKey").
Expected<KeyContainer> DecodeKeyContainer(std::span<const uint8_t> in, std::string_view message);

}  // namespace corvex::libp2p::crypto
