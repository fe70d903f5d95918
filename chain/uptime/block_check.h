// The checks a block passes before the node gossips it or lets it steer its tip: as far
// as a node without a validator set can check a block at all.
//
//   signed    the header's Signature recovers to its Proposer over its sign bytes;
//   on time   its Timestamp is present and not ahead of the clock by more than
//             kMaxClockSkew;
//   in reach  a block above the tip is no further ahead of it than the time since the
//             tip was reached allows at one height per block interval
//             (consensus.minBlockInterval seconds).
//
// "When the tip was reached" is not the tip's own Timestamp, which its sender chose, but
// TipAnchor::reachedAt: the later of that Timestamp and the time its predecessor was
// reached plus one interval per height between them. So a forged tip with an old
// Timestamp buys no room for the next one: however the tips were chosen, the tip stays
// within (now + kMaxClockSkew - first reachedAt) / interval heights of the first anchor.
// Without a tip there is nothing to measure against and only the first two checks
// apply: the first block taken after start sets the anchor.
//
// Thread safety: pure functions of their arguments.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "chain/core/block.h"
#include "platform/error/error.h"

namespace corvex::uptime {

extern const Error kErrBlockNotSigned;    // "uptime: block is not signed by its proposer"
extern const Error kErrBlockNoTimestamp;  // "uptime: block has no timestamp"
extern const Error kErrBlockFromFuture;   // "uptime: block timestamp is ahead of the clock"
extern const Error kErrBlockOutOfReach;   // "uptime: block is further ahead of the tip than
                                          //  time allows"

// How far a block's Timestamp may run ahead of the node's clock: proposers' clocks and
// ours differ by a few seconds.
inline constexpr std::chrono::seconds kMaxClockSkew{30};

// The tip as the checks see it.
struct TipAnchor {
  uint64_t height = 0;
  int64_t reachedAt = 0;  // Unix seconds; see above
};

// The signature and clock checks. `now` is the current Unix time in seconds.
Status CheckBlockSignatureAndTime(const core::BlockHeader& header, int64_t now);

// The reach check against the tip (none: always passes). intervalSeconds below 1
// counts as 1.
Status CheckBlockReach(const core::BlockHeader& header, const std::optional<TipAnchor>& tip,
                       int64_t now, int64_t intervalSeconds);

// The anchor once the header (which passed both checks) has become the tip.
TipAnchor NextTipAnchor(const core::BlockHeader& header, const std::optional<TipAnchor>& tip,
                        int64_t intervalSeconds);

}  // namespace corvex::uptime
