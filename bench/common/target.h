// Target: the closing line every benchmark prints for each ratio it is held to, in one
// form, so that `make bench` reads the same from row to row:
//
//   target  sign / blst sign                     1.13  (<= 1.00)  not met
//   target  one stream / ChaCha20-Poly1305       0.52  (>= 0.50)  met
//
//   corvex::bench::PrintTarget("sign / blst sign", ours / theirs, corvex::bench::AtMost(1.0));
//
// A ratio that could not be measured (a side missing, zero or not finite) prints
// "not measured" in place of the verdict. Returns whether the target was met.
//
// Thread safety: writes to stdout; call from one thread.
#pragma once

#include <cmath>
#include <cstdio>

namespace corvex::bench {

struct Bound {
  double limit;
  bool at_most;  // the ratio must be <= limit (else >= limit)
};
inline Bound AtMost(double limit) { return Bound{limit, true}; }
inline Bound AtLeast(double limit) { return Bound{limit, false}; }

inline bool PrintTarget(const char* what, double ratio, Bound bound) {
  const bool measured = std::isfinite(ratio) && ratio > 0;
  const bool met = measured && (bound.at_most ? ratio <= bound.limit : ratio >= bound.limit);
  std::printf("target  %-44s %6.2f  (%s %.2f)  %s\n", what, measured ? ratio : 0.0,
              bound.at_most ? "<=" : ">=", bound.limit,
              !measured ? "not measured"
              : met     ? "met"
                        : "not met");
  return met;
}

}  // namespace corvex::bench
