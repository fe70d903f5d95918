/*
 * Takes the rate from the third byte of a frame and remembers it; a refused frame leaves the
 * earlier rate as it was.
 */
#include "relay/media/parser/mp3.h"

namespace corvex::relay::media::parser::mp3 {
namespace {
constexpr int kMp3Rates[] = {44100, 48000, 32000};
}  // namespace

Status Parser::Parse(std::span<const uint8_t> b) {
  if (b.size() < 3) return Fail("mp3data  invalid");
  // For 0x94 the shift gives 0x25, whose low two bits are 1, so 48000.
  int index = (b[2] >> 2) & 0x03;
  if (index == 3) return Fail("invalid rate index");
  samplingFrequency_ = kMp3Rates[index];
  return {};
}

int Parser::SampleRate() {
  if (samplingFrequency_ == 0) samplingFrequency_ = 44100;
  return samplingFrequency_;
}

}  // namespace corvex::relay::media::parser::mp3
