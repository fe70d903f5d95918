// Lists of multiaddrs as one text: the addresses' texts joined by "," with no spaces. Node
// addresses travel through the stream directory, and bootstrap lists through settings, in
// this form.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/libp2p/multiaddr.h"

namespace corvex::libp2p {

// Parses each text in order; the first that does not parse ends the call with its error, and
// then no address is returned at all. An empty list gives an empty list.
Expected<std::vector<Multiaddr>> StringSliceToAddrs(const std::vector<std::string>& texts);
// Splits at every "," (nothing trimmed) and parses the parts. So "" is one empty part and an
// error, a trailing comma is an error, and a space beside a comma spoils the next address.
Expected<std::vector<Multiaddr>> StringToAddrs(std::string_view text);
// The texts joined by ","; "" for an empty list.
std::string AddrsToString(const std::vector<Multiaddr>& addrs);

}  // namespace corvex::libp2p
