/*
 * Returns the revision and build time that the build passes in as macros, with fallbacks when they
 * are not defined.
 */
#include "chain/rpc/service/version.h"

#ifndef CORVEX_GIT_HASH
#define CORVEX_GIT_HASH "0000000000000000000000000000000000000000"
#endif
#ifndef CORVEX_BUILD_TIME
#define CORVEX_BUILD_TIME ""
#endif

namespace corvex::rpc::service {

const char* BuildGitHash() { return CORVEX_GIT_HASH; }
const char* BuildTimestamp() { return CORVEX_BUILD_TIME; }

}  // namespace corvex::rpc::service
