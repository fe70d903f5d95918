// The heights at which the chain records change form or rules. The chain node and the
// relay node link builds of the records that switch at different heights; one set of
// code serves both, and each record is told which set of heights it follows.
//
//                       header item 13   header item 14   Sentrix minimum 1,000 Corvex
//   ChainNodeRecordForks   5877350          10968061          8411427
//   RelayRecordForks       50               50                50
//
// The relay node's build has no 13-item header: both aggregates come in at one height.
//
// Thread safety: constant values; safe to read from any thread.
#pragma once

#include <cstdint>

namespace corvex::core {

struct RecordForks {
  uint64_t headerSentrixVotes;  // from here a header carries SentrixVotes
  uint64_t headerOstrelVotes;   // from here a header carries OstrelVotes
  uint64_t sentrixDeposit1000;  // from here the Sentrix minimum deposit is 1,000 Corvex
};

inline constexpr RecordForks ChainNodeRecordForks{5877350, 10968061, 8411427};
inline constexpr RecordForks RelayRecordForks{50, 50, 50};

}  // namespace corvex::core
