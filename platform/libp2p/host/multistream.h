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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/net/byte_stream.h"

namespace corvex::libp2p::host {

inline constexpr std::string_view kMultistreamHeader = "/multistream/1.0.0";
inline constexpr size_t kMaxMultistreamMessage = 1024;

extern const Error kErrProtocolNotSupported;  // "libp2p: protocol not supported"

// Appends one message: uvarint(len) ‖ text ‖ "\n".
void AppendMultistreamMessage(std::vector<uint8_t>* out, std::string_view text);

// Dialer: sends the header with the first proposal in one write, then tries the others in
// order after each "na". Returns the accepted one.
Expected<std::string> SelectOneOf(net::ByteStream& s, const std::vector<std::string>& protocols);
// Listener: answers proposals until `supported` accepts one, which it returns.
Expected<std::string> NegotiateInbound(net::ByteStream& s,
                                       const std::function<bool(std::string_view)>& supported);

// The listener's side message by message, for one that takes the dialer's messages as they
// arrive rather than waiting for them (NegotiateInbound runs on it too): our header goes out
// at once; then the dialer's header, then its proposals, each answered "na" or echoed, at
// most kMaxProposals of them.
class InboundNegotiation {
 public:
  static constexpr int kMaxProposals = 64;
  explicit InboundNegotiation(std::function<bool(std::string_view)> supported)
      : supported_(std::move(supported)) {}
  // The header, as a message to send.
  static std::vector<uint8_t> Header();
  struct Step {
    std::vector<uint8_t> reply;         // to send back; empty for none
    std::optional<std::string> agreed;  // the protocol, once one is accepted
  };
  // The next message from the dialer, its text without the newline.
  Expected<Step> OnMessage(std::string_view text);

 private:
  std::function<bool(std::string_view)> supported_;
  bool header_seen_ = false;
  int proposals_ = 0;
};

// The message at the front of `input`: its text (without the newline) and the bytes it
// takes; nullopt while it has not all arrived. An error for a message over the limit or
// without its newline.
struct MultistreamMessage {
  std::string text;
  size_t size = 0;
};
Expected<std::optional<MultistreamMessage>> ParseMultistreamMessage(std::span<const uint8_t> input);

}  // namespace corvex::libp2p::host
