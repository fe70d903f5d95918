// The big-integer forms of Hash and Address: Big reads the bytes as an unsigned big-endian
// integer; BigToHash and BigToAddress right-align the big-endian magnitude of a number (the
// sign is dropped; an overlong magnitude keeps its last 32 or 20 bytes).
//
// They live apart from hash.h and address.h so that the many files that only hold a hash
// or an address take in no GMP; a caller of Big() or of the conversions includes this.
//
// Thread safety: plain functions of their arguments.
#pragma once

#include <gmpxx.h>

#include "chain/common/address.h"
#include "chain/common/fixed_bytes.h"
#include "chain/common/hash.h"

namespace corvex::common {

inline auto Hash::Big() const { return fixed_internal::BytesToBig(*this); }
inline auto Address::Big() const { return fixed_internal::BytesToBig(*this); }

Hash BigToHash(const mpz_class& v);
Address BigToAddress(const mpz_class& v);

}  // namespace corvex::common
