// A duration written the way operators read it in the other nodes' logs: the largest unit
// first with a decimal fraction and no trailing zeros ("1.5ms", "2.000001s", "1m30s",
// "1h0m0s", "850ns", "0s").
#pragma once

#include <chrono>
#include <string>

namespace corvex::relay::network::pubsub {

std::string DurationText(std::chrono::nanoseconds d);

}  // namespace corvex::relay::network::pubsub
