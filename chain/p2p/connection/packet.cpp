/*
 * Builds a packet's printed form with fmt, whose doubled braces print one.
 */
#include "chain/p2p/connection/packet.h"

#include <fmt/format.h>

namespace corvex::p2p::connection {

std::string Packet::String() const {
  return fmt::format("Packet{{{:X}:{} T:{:X}}}", ChannelID, Bytes.String(), IsEOF);
}

}  // namespace corvex::p2p::connection
