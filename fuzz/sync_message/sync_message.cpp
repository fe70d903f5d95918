// Sync messages from peers: every input goes through the sync decoder. Bad bytes must be
// refused with an error; a message that decodes must encode back to the very same bytes
// (both halves are canonical RLP). The payload of a data response is then read as the
// chain record its channel carries, as the sync manager reads it.
#include <cstdint>
#include <span>
#include <variant>

#include "chain/core/block.h"
#include "chain/core/ostrel.h"
#include "chain/netsync/codec.h"

namespace {

using namespace corvex;

template <class T>
void DecodePayload(const common::Bytes& payload) {
  T record;
  auto st = rlp::DecodeBytes(payload, &record);
  if (!st && st.error().message().empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto msg = netsync::DecodeMessage(in);
  if (!msg) {
    if (msg.error().message().empty()) __builtin_trap();
    return 0;
  }
  auto again = netsync::EncodeMessage(*msg);
  if (!again || again->size() != size || !std::equal(again->begin(), again->end(), data)) {
    __builtin_trap();
  }
  if (const auto* resp = std::get_if<netsync::DataResponse>(&*msg)) {
    switch (resp->ChannelID) {
      case common::ChannelIDHeader:
        DecodePayload<netsync::Headers>(resp->Payload);
        break;
      case common::ChannelIDBlock:
        DecodePayload<core::Block>(resp->Payload);
        DecodePayload<netsync::Blocks>(resp->Payload);
        break;
      case common::ChannelIDProposal:
        DecodePayload<core::Proposal>(resp->Payload);
        break;
      case common::ChannelIDOstrelVote:
        DecodePayload<core::OstrelVote>(resp->Payload);
        break;
      default:
        break;
    }
  }
  return 0;
}
