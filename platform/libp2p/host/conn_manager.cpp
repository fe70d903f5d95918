#include "platform/libp2p/host/conn_manager.h"

#include <algorithm>

namespace corvex::libp2p::host {

DecayFn DecayFixed(int amount) {
  return [amount](int value) {
    int v = value - amount;
    return std::pair<int, bool>(v, v < 1);
  };
}

BumpFn BumpSumBounded(int min, int max) {
  return [min, max](int value, int delta) { return std::clamp(value + delta, min, max); };
}

}  // namespace corvex::libp2p::host
