#include "worker/kessik/encoder/progress_parser.h"

#include <algorithm>
#include <cstdlib>

#include "worker/kessik/client/bodies.h"

namespace corvex::worker::kessik::encoder {
namespace {

constexpr std::string_view kTime = "out_time_ms=";
constexpr std::string_view kEnd = "progress=end";
// More digits than any count of microseconds an encoder writes (2^64 has 20). A run longer
// than that is not kept for the next chunk, so the text scanned per chunk stays short
// whatever a sender writes.
constexpr size_t kMaxTimeDigits = 24;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

ProgressParser::Step ProgressParser::Feed(std::string_view chunk) {
  std::string text = tail_;
  text.append(chunk);

  // Where the kept tail must start: at an item whose digits may go on in the next chunk,
  // else early enough to hold a key cut in two.
  size_t keep = text.size() > kEnd.size() - 1 ? text.size() - (kEnd.size() - 1) : 0;
  keep = std::min(keep, text.size() > kTime.size() - 1 ? text.size() - (kTime.size() - 1) : 0);
  for (size_t at = text.find(kTime); at != std::string::npos; at = text.find(kTime, at + 1)) {
    size_t d = at + kTime.size();
    size_t e = d;
    while (e < text.size() && IsDigit(text[e])) ++e;
    if (e > d) last_ = text.substr(d, e - d);
    // The number may not be complete.
    if (e == text.size() && e - d <= kMaxTimeDigits) keep = std::min(keep, at);
  }
  if (text.find(kEnd) != std::string::npos) end_ = true;
  tail_ = text.substr(keep);

  Step step;
  std::string fraction;
  if (last_) {
    double micros = std::strtod(last_->c_str(), nullptr);
    fraction = client::FormatFixed2(micros / duration_ / 1000000.0);
  }
  if (end_) {
    step.end = true;
    step.progress = 100;
    return step;
  }
  if (!last_) {
    step.progress = 0;
    fraction = ".0";
  }
  if (fraction == previous_) return step;
  previous_ = fraction;
  step.print = fraction;
  char* stop = nullptr;
  float f = std::strtof(fraction.c_str(), &stop);
  if (stop && *stop == '\0' && stop != fraction.c_str())
    step.progress = static_cast<double>(f * 100.0f);
  return step;
}

}  // namespace corvex::worker::kessik::encoder
