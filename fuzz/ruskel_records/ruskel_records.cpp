// Replies of the render-job service (job lists, balances, the registration reply) and
// crash-collector DSNs from the configuration: every input is decoded as each. Decoding
// must refuse bad text with an error, never crash; a decoded job must write back valid
// JSON (its kept "reward" and "info" texts included), and its render arguments must
// decode or fail cleanly.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "chain/rpc/jsonrpc2/json_scan.h"
#include "platform/sentry/dsn.h"
#include "worker/ruskel/render/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvex;
  const std::string text(reinterpret_cast<const char*>(data), size);
  namespace render = worker::ruskel::render;

  auto written = [](const std::string& json) {
    if (!rpc::jsonrpc2::IsValidJson(json)) std::abort();
  };
  if (auto jobs = render::DecodeJobRefs(text); jobs && *jobs) {
    for (const auto& j : **jobs) {
      if (!j) continue;
      written(render::ToJsonText(*j));
      (void)render::DecodeRenderArgs(j->Info);
    }
  }
  if (auto past = render::DecodeJobs(text); past && *past) {
    for (const auto& j : **past) written(render::ToJsonText(j));
  }
  if (auto balances = render::DecodeBalances(text); balances && *balances) {
    for (const auto& b : **balances) written(render::ToJsonText(b));
  }
  (void)render::DecodeWorkerRecord(text);
  if (auto dsn = sentry::ParseDsn(text)) {
    (void)dsn->EnvelopeUrl();
    (void)dsn->String();
  }
  return 0;
}
