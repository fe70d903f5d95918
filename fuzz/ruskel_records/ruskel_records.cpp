// Replies of the render-job service (job lists, balances, the registration reply) and
// crash-collector DSNs from the configuration: every input is decoded as each. Decoding
// must refuse bad text with an error, never crash; a decoded job list must encode back
// to JSON, and its jobs' render arguments must decode or fail cleanly.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/sentry/dsn.h"
#include "worker/ruskel/render/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvex;
  const std::string text(reinterpret_cast<const char*>(data), size);
  namespace render = worker::ruskel::render;

  if (auto jobs = render::DecodeJobRefs(text); jobs && *jobs) {
    for (const auto& j : **jobs) {
      if (!j) continue;
      (void)nlohmann::json(*j).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      (void)render::DecodeRenderArgs(j->Info);
    }
  }
  if (auto past = render::DecodeJobs(text); past && *past) {
    (void)nlohmann::json(**past).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (auto balances = render::DecodeBalances(text); balances && *balances) {
    (void)nlohmann::json(**balances).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  (void)render::DecodeWorkerRecord(text);
  if (auto dsn = sentry::ParseDsn(text)) {
    (void)dsn->EnvelopeUrl();
    (void)dsn->String();
  }
  return 0;
}
