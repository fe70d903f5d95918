// The transcode worker's decoders of outside input: the video API's JSON replies
// (registration/commit, content keys, UI info) and the encoder's progress feed, which
// arrives on a local socket in pieces of any size.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "worker/kessik/client/records.h"
#include "worker/kessik/encoder/progress_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvex::worker::kessik;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)client::DecodeKvarnResponse(text);
  (void)client::DecodeDRMKeyResponse(text);
  auto info = client::DecodeUIInfo(text);
  (void)client::Describe(info);
  for (const auto& j : info.RecentJobs) (void)client::ToJson(j).dump();

  // The first byte picks the piece size, the rest is the feed.
  if (size == 0) return 0;
  encoder::ProgressParser parser(data[0] % 4 == 0 ? 0.0 : 12.0);
  size_t piece = 1 + data[0] % 16;
  for (size_t at = 1; at < size; at += piece) {
    auto step = parser.Feed(text.substr(at, piece));
    if (step.end) break;
  }
  return 0;
}
