// The multiaddr list conversions, as the relay node's code names them. They live, once,
// in platform/libp2p/addr_list.h:
//   StringSliceToAddrs  parses each text; the first failure fails the whole list
//   StringToAddrs       splits at every "," (nothing trimmed) and parses the parts
//   AddrsToString       the texts joined by ","; "" for no address
// A dns name may hold a comma (/dns4/a,b/tcp/1 parses); such an address written with
// AddrsToString does not read back: StringToAddrs splits it and fails, so the reader gets
// an error and no address, never a wrong one.
#pragma once

#include "platform/libp2p/addr_list.h"

namespace corvex::relay::common {

using libp2p::AddrsToString;
using libp2p::StringSliceToAddrs;
using libp2p::StringToAddrs;

}  // namespace corvex::relay::common
