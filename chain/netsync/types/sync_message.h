// The sync messages that carry chain data on the chain channels, and the two list
// records that a data response's payload may hold.
//
//   ID  record               RLP list of
//   0   InventoryRequest     [ChannelID, [Starts...], End]
//   1   InventoryResponse    [ChannelID, [Entries...]]
//   2   DataRequest          [ChannelID, [Entries...]]
//   3   DataResponse         [ChannelID, Payload]
//
// Channel numbers are RLP unsigned integers, texts and the payload byte strings. The
// wire form of a message (codec.h) is the ID's RLP byte followed by the record's RLP.
//
// What a DataResponse's Payload holds, by channel: 2 (header) the RLP of Headers; 3
// (block) the RLP of one Block or of Blocks; 4 (proposal) the RLP of one Proposal;
// 12 (Ostrel vote) the RLP of one OstrelVote. On other channels it is ignored.
//
// Thread safety: plain records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "chain/common/bytes.h"
#include "chain/common/channel_id.h"
#include "chain/core/block.h"
#include "chain/rlp/rlp.h"

namespace corvex::netsync {

using MessageIDEnum = uint8_t;

inline constexpr MessageIDEnum MessageIDInventoryRequest = 0;
inline constexpr MessageIDEnum MessageIDInventoryResponse = 1;
inline constexpr MessageIDEnum MessageIDDataRequest = 2;
inline constexpr MessageIDEnum MessageIDDataResponse = 3;

struct InventoryRequest {
  common::ChannelIDEnum ChannelID = common::ChannelIDInvalid;
  std::vector<std::string> Starts;
  std::string End;
};
CORVEX_RLP_RECORD(InventoryRequest, "netsync.InventoryRequest", ChannelID, Starts, End);

struct InventoryResponse {
  common::ChannelIDEnum ChannelID = common::ChannelIDInvalid;
  std::vector<std::string> Entries;
};
CORVEX_RLP_RECORD(InventoryResponse, "netsync.InventoryResponse", ChannelID, Entries);

struct DataRequest {
  common::ChannelIDEnum ChannelID = common::ChannelIDInvalid;
  std::vector<std::string> Entries;
};
CORVEX_RLP_RECORD(DataRequest, "netsync.DataRequest", ChannelID, Entries);

struct DataResponse {
  common::ChannelIDEnum ChannelID = common::ChannelIDInvalid;
  common::Bytes Payload;
};
CORVEX_RLP_RECORD(DataResponse, "netsync.DataResponse", ChannelID, Payload);

// One decoded sync message; the alternative's index is its message ID.
using SyncMessage = std::variant<InventoryRequest, InventoryResponse, DataRequest, DataResponse>;

// A channel-2 payload: RLP [[header...]].
struct Headers {
  std::vector<std::shared_ptr<core::BlockHeader>> HeaderArray;
};
CORVEX_RLP_RECORD(Headers, "netsync.Headers", HeaderArray);

// A channel-3 payload holding several blocks: RLP [[block...]].
struct Blocks {
  std::vector<std::shared_ptr<core::Block>> BlockArray;
};
CORVEX_RLP_RECORD(Blocks, "netsync.Blocks", BlockArray);

}  // namespace corvex::netsync
