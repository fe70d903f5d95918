// The wallet password's verifier, the value of the record "/wallet/password":
//
//   "$scrypt$n=<N>,r=<r>,p=<p>$<salt: 64 lower-case hex>$<hash: 64 lower-case hex>"
//
// hash = scrypt(password, salt, N, r, p, 32). A record that does not parse as this form
// is a password stored as plain text by an older wallet and is compared byte for byte.
//
// Thread safety: pure functions (MakeVerifier draws on the random source it is given).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/random/random.h"

namespace corvex::wallet {

struct ScryptCost {
  uint64_t N = uint64_t{1} << 15;
  uint64_t r = 8;
  uint64_t p = 1;
};

Expected<std::string> MakeVerifier(std::string_view password, const ScryptCost& cost,
                                   RandomSource& random);
// Whether the record holds the verifier form (as opposed to a plain-text password).
bool IsVerifier(std::string_view record);
// Whether the password matches the record, in either form. A verifier whose
// parameters the key derivation refuses matches nothing.
bool MatchesRecord(std::string_view password, std::string_view record);

}  // namespace corvex::wallet
