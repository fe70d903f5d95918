// multistream-select 1.0: agreeing on the protocol of a channel.
//   message = uvarint(len) ‖ text ‖ "\n" (len counts the newline; at most 1024 bytes)
//   both sides first send "/multistream/1.0.0"; the dialer proposes a protocol id, the
//   listener echoes it (accepted) or answers "na"; after the echo the channel is the protocol's.
// Messages are read byte-exact, so bytes right behind the echo (a peer that writes protocol
// data without waiting) stay in the channel for the protocol.
//
// Thread safety: as the ByteStream used.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/net/byte_stream.h"

namespace corvex::libp2p::host {

inline constexpr std::string_view kMultistreamHeader = "/multistream/1.0.0";
inline constexpr size_t kMaxMultistreamMessage = 1024;

extern const Error kErrProtocolNotSupported;  // "libp2p: protocol not supported"

// Dialer: sends the header with the first proposal in one write, then tries the others in
// order after each "na". Returns the accepted one.
Expected<std::string> SelectOneOf(net::ByteStream& s, const std::vector<std::string>& protocols);
// Listener: answers proposals until `supported` accepts one, which it returns.
Expected<std::string> NegotiateInbound(net::ByteStream& s,
                                       const std::function<bool(std::string_view)>& supported);

}  // namespace corvex::libp2p::host
