// Outside text through the relay node's text writers and the `log` setting reader: log
// messages (which carry what peers and players send), stream IDs and segment names in the
// status, and the `log` value from a file or the environment. Every JSON text written
// must be one a JSON reader takes, the YAML writer must not fail, and the level reader
// must give a result, never crash.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "relay/common/buffer_logger.h"
#include "relay/common/json_string.h"
#include "relay/common/setup_log.h"
#include "relay/common/status.h"

using namespace corvex::relay::common;

static void MustParse(const std::string& text) {
  if (nlohmann::json::parse(text, nullptr, false).is_discarded()) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string quoted;
  AppendJSONString(&quoted, text, size % 2 == 0);
  MustParse(quoted);

  static BufferLogger* ring = [] {
    auto* r = new BufferLogger();
    r->Create(4);
    return r;
  }();
  ring->Write(text);
  MustParse(ring->JSON());

  Status s = NewStatus();
  s.Publish.LastSegmentPublished = std::string(text);
  s.GetOrCreateStreamStatus(std::string(text)).LastSegmentReceived = std::string(text);
  MustParse(StatusJSON(s));
  if (!StatusYAML(s)) abort();

  (void)ApplyLogLevels(text);
  return 0;
}
