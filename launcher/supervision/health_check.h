// The probe of the transcode worker Kessik: one fixed JSON-RPC request posted to the root
// path of its HTTP service, which answers every request with its fixed text. Any HTTP
// answer counts as healthy; a refused connection, a transport failure or no answer
// within the time limit (30 seconds) is a failed probe.
//
// Thread safety: a free function.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace corvex::launcher::supervision {

inline constexpr std::string_view kProbeBody =
    R"({"jsonrpc":"2.0","method":"kessik.GetLocalStatus","params":[],"id":67})";
inline constexpr std::chrono::seconds kProbeTimeout{30};

// "http://127.0.0.1:<port>"
std::string ProbeAddress(int64_t port);

// One probe. Failures log a warning on the standard logger.
Status HealthCheckKessik(std::string_view body, const std::string& address,
                         std::chrono::milliseconds timeout = kProbeTimeout);

}  // namespace corvex::launcher::supervision
