/*
 * Judges a header against the clock, its proposer's signature and the current tip, and computes
 * the anchor that the next reach check measures from. Both checks must pass before NextTipAnchor
 * is called, since its conversion and arithmetic rely on their bounds. Nothing is kept between
 * calls; the caller holds the anchor.
 */
#include "chain/uptime/block_check.h"

#include <algorithm>

namespace corvex::uptime {

const Error kErrBlockNotSigned("uptime: block is not signed by its proposer");
const Error kErrBlockNoTimestamp("uptime: block has no timestamp");
const Error kErrBlockFromFuture("uptime: block timestamp is ahead of the clock");
const Error kErrBlockOutOfReach("uptime: block is further ahead of the tip than time allows");

namespace {

constexpr int64_t kSkewSeconds = kMaxClockSkew.count();

// The header's Timestamp in Unix seconds; only called once it is known to be no later
// than the clock allows, so it fits.
int64_t TimestampOf(const core::BlockHeader& header) {
  return header.Timestamp ? static_cast<int64_t>(header.Timestamp->get_si()) : 0;
}

}  // namespace

Status CheckBlockSignatureAndTime(const core::BlockHeader& header, int64_t now) {
  if (!header.Timestamp) return Fail(kErrBlockNoTimestamp);
  // Compared as big integers, so a stamp beyond 64 bits is refused rather than truncated.
  if (*header.Timestamp > mpz_class(static_cast<signed long>(now + kSkewSeconds))) {
    return Fail(kErrBlockFromFuture);
  }
  if (!header.Signature || header.Signature->IsEmpty() || header.Proposer.IsEmpty() ||
      !header.Signature->Verify(header.SignBytes(), header.Proposer)) {
    return Fail(kErrBlockNotSigned);
  }
  return {};
}

Status CheckBlockReach(const core::BlockHeader& header, const std::optional<TipAnchor>& tip,
                       int64_t now, int64_t intervalSeconds) {
  // Returning here also keeps the unsigned height difference below from wrapping.
  if (!tip || header.Height <= tip->height) return {};
  const int64_t interval = std::max<int64_t>(intervalSeconds, 1);
  const int64_t room = now + kSkewSeconds - tip->reachedAt;
  // With 60 s since the tip and an interval of 6, room is 90 and 15 heights are allowed. Negative
  // room, from a clock well behind the anchor, gives 0 instead of a huge unsigned value.
  const uint64_t allowed = room > 0 ? static_cast<uint64_t>(room / interval) : 0;
  if (header.Height - tip->height > allowed) return Fail(kErrBlockOutOfReach);
  return {};
}

TipAnchor NextTipAnchor(const core::BlockHeader& header, const std::optional<TipAnchor>& tip,
                        int64_t intervalSeconds) {
  const int64_t ts = TimestampOf(header);
  if (!tip) return {header.Height, ts};
  if (header.Height <= tip->height) return *tip;
  const int64_t interval = std::max<int64_t>(intervalSeconds, 1);
  // Passing CheckBlockReach bounds this product by the clock, so it does not overflow.
  const int64_t earliest =
      tip->reachedAt + static_cast<int64_t>(header.Height - tip->height) * interval;
  // From an anchor at height 1001 and time 100, a block at 1003 stamped 101 with interval 6 gets
  // max(101, 112) = 112.
  return {header.Height, std::max(ts, earliest)};
}

}  // namespace corvex::uptime
