#include "chain/common/big.h"

namespace corvex::common {

// Function-local statics: other libraries' start-up code may read these before this
// file's globals would have been made.
#define CORVEX_BIG_CONSTANT(name, text) \
  const mpz_class& name() {             \
    static const mpz_class v(text, 10); \
    return v;                           \
  }

CORVEX_BIG_CONSTANT(Big0, "0")
CORVEX_BIG_CONSTANT(Big1, "1")
CORVEX_BIG_CONSTANT(Big2, "2")
CORVEX_BIG_CONSTANT(Big3, "3")
CORVEX_BIG_CONSTANT(Big32, "32")
CORVEX_BIG_CONSTANT(Big256, "256")
CORVEX_BIG_CONSTANT(Big257, "257")
CORVEX_BIG_CONSTANT(BigMaxUint16, "65535")
CORVEX_BIG_CONSTANT(BigMaxUint32, "4294967295")
CORVEX_BIG_CONSTANT(BigMaxUint64, "18446744073709551615")

#undef CORVEX_BIG_CONSTANT

}  // namespace corvex::common
