/*
 * Probes a local service with one POST and fails when the transport reports an error; the status
 * code is not looked at, so a 500 passes just like a 200.
 */
#include "launcher/supervision/health_check.h"

#include "chain/log/logger.h"
#include "platform/http/client.h"

namespace corvex::launcher::supervision {

std::string ProbeAddress(int64_t port) { return "http://127.0.0.1:" + std::to_string(port); }

Status HealthCheckKessik(std::string_view body, const std::string& address,
                         std::chrono::milliseconds timeout) {
  auto res = http::Send("POST", address,
                        {.headers = {{"Content-Type", "application/json; charset=UTF-8"}},
                         .body = body,
                         .timeout = timeout});
  if (!res) {
    // A body that broke off gets its own line, so the log tells it from the other failures.
    if (res.error().Is(http::kErrBodyRead)) {
      log::Standard().Warnf("failed to parse reponse: {}", res.error().message());
    } else {
      log::Standard().Warnf("failed to create handshake request: {}", res.error().message());
    }
    return Fail(res.error());
  }
  return {};
}

}  // namespace corvex::launcher::supervision
