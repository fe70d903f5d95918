// The build's identity as GetVersion answers it, fixed when the build is configured:
// the source revision (40 lower-case hex digits; zeros when the source is not a git
// checkout) and the build time as the system's date command prints it.
#pragma once

namespace corvex::rpc::service {

inline constexpr const char* kVersion = "0.0.1";
const char* BuildGitHash();
const char* BuildTimestamp();

}  // namespace corvex::rpc::service
