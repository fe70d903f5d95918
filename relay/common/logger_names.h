// The names of the relay node's loggers, one per module:
//   "API"       the JSON-RPC and HTTP API         "Metrics"   the metrics reporter
//   "Dozize"    the stream-directory client       "Network"   the overlay's Network object
//   "Chat"      the chat rooms                    "Pubsub"    the pubsub engine and routers
//   "Cmd"       the command line and start-up     "Segmenter" the HLS segmenter
//   "Media"     media server, RTMP, AMF, HLS      "Wallet"    the wallet
// SetupLog makes all of them, and the peer-to-peer stack's own (stack_log.h), before it
// applies levels, so that a `log` item naming one (or "*") reaches it whichever modules the
// program links.
#pragma once

#include <array>
#include <string_view>

namespace corvex::relay::common {

inline constexpr std::array<std::string_view, 10> kLoggerNames = {
    "API", "Dozize", "Chat", "Cmd", "Media", "Metrics", "Network", "Pubsub", "Segmenter", "Wallet"};

}  // namespace corvex::relay::common
