/*
 * Agrees with a peer on the protocol of a channel by exchanging short length-prefixed texts. The
 * dialer's side is one blocking loop that writes a proposal and reads its reply. The listener's
 * side is a small state machine, which NegotiateInbound feeds from a stream and which a caller can
 * also feed itself with messages cut from a buffer by ParseMultistreamMessage. Both ways of
 * reading share one newline check, and neither side looks at a protocol before the peer's header
 * has matched.
 */
#include "platform/libp2p/host/multistream.h"

#include <fmt/format.h>

#include "platform/protowire/varint.h"

namespace corvex::libp2p::host {

const Error kErrProtocolNotSupported("libp2p: protocol not supported");

void AppendMultistreamMessage(std::vector<uint8_t>* out, std::string_view text) {
  // The newline is counted too: "na" goes out as the length 3, then its two letters and the
  // newline, four bytes in all.
  protowire::AppendVarint(out, text.size() + 1);
  out->insert(out->end(), text.begin(), text.end());
  out->push_back('\n');
}

namespace {

Expected<std::string> TextOf(std::span<const uint8_t> msg) {
  // A message of the newline alone passes and gives an empty text; one of no bytes at all fails.
  if (msg.empty() || msg.back() != '\n') {
    return Fail(Error("libp2p: multistream message without its newline"));
  }
  return std::string(msg.begin(), msg.end() - 1);
}

Expected<std::string> ReadMessage(net::ByteStream& s) {
  auto msg = s.ReadLengthPrefixed(kMaxMultistreamMessage);
  if (!msg) return Fail(msg.error());
  return TextOf(*msg);
}

Status CheckHeader(std::string_view h) {
  if (h != kMultistreamHeader) {
    return Fail(Error(fmt::format("libp2p: unexpected multistream header {:?}", h.substr(0, 64))));
  }
  return {};
}

Status ExpectHeader(net::ByteStream& s) {
  auto h = ReadMessage(s);
  if (!h) return Fail(h.error());
  return CheckHeader(*h);
}

}  // namespace

Expected<std::string> SelectOneOf(net::ByteStream& s, const std::vector<std::string>& protocols) {
  if (protocols.empty()) return Fail(kErrProtocolNotSupported);
  std::vector<uint8_t> out;
  AppendMultistreamMessage(&out, kMultistreamHeader);
  AppendMultistreamMessage(&out, protocols[0]);
  // One header covers the whole exchange, so later proposals go out without it, and its answer is
  // read once, before the loop.
  if (auto st = s.Write(out); !st) return Fail(st.error());
  if (auto st = ExpectHeader(s); !st) return Fail(st.error());
  for (size_t i = 0; i < protocols.size(); i++) {
    if (i > 0) {
      out.clear();
      AppendMultistreamMessage(&out, protocols[i]);
      if (auto st = s.Write(out); !st) return Fail(st.error());
    }
    auto reply = ReadMessage(s);
    if (!reply) return Fail(reply.error());
    if (*reply == protocols[i]) return protocols[i];
    // Replies carry no reference to a proposal and are matched by order alone, so any other text
    // ends the negotiation.
    if (*reply != "na") {
      return Fail(Error(fmt::format("libp2p: unexpected multistream reply {:?}", reply->substr(0, 64))));
    }
  }
  return Fail(kErrProtocolNotSupported);
}

Expected<std::string> NegotiateInbound(net::ByteStream& s,
                                       const std::function<bool(std::string_view)>& supported) {
  // Our header goes out at once; a dialer must not wait for it, and one that does gets it.
  if (auto st = s.Write(InboundNegotiation::Header()); !st) return Fail(st.error());
  InboundNegotiation n(supported);
  while (true) {
    auto m = ReadMessage(s);
    if (!m) return Fail(m.error());
    auto step = n.OnMessage(*m);
    if (!step) return Fail(step.error());
    if (!step->reply.empty()) {
      // The echo is written before the protocol is returned, so whatever the caller sends next
      // follows it on the channel.
      if (auto st = s.Write(step->reply); !st) return Fail(st.error());
    }
    if (step->agreed) return std::move(*step->agreed);
  }
}

std::vector<uint8_t> InboundNegotiation::Header() {
  std::vector<uint8_t> out;
  AppendMultistreamMessage(&out, kMultistreamHeader);
  return out;
}

Expected<InboundNegotiation::Step> InboundNegotiation::OnMessage(std::string_view text) {
  Step step;
  if (!header_seen_) {
    if (auto st = CheckHeader(text); !st) return Fail(st.error());
    header_seen_ = true;
    return step;
  }
  // A bound on refused proposals, so a peer cannot keep the channel in negotiation forever.
  if (proposals_++ >= kMaxProposals) {
    return Fail(Error("libp2p: too many refused protocol proposals"));
  }
  if (supported_(text)) {
    AppendMultistreamMessage(&step.reply, text);
    step.agreed = std::string(text);
  } else {
    AppendMultistreamMessage(&step.reply, "na");
  }
  return step;
}

Expected<std::optional<MultistreamMessage>> ParseMultistreamMessage(
    std::span<const uint8_t> input) {
  size_t pos = 0;
  uint64_t len = 0;
  if (auto st = protowire::ReadUvarint(input, &pos, &len); !st) {
    // A length cut off in the middle is no error: the caller tries again from the same start once
    // it has more bytes.
    if (st.error().Is(protowire::kErrUnexpectedEof)) return std::nullopt;
    return Fail(st.error());
  }
  // Checked before the wait for the text, so an oversized length fails at once instead of asking
  // for more input.
  if (len > kMaxMultistreamMessage) {
    return Fail(Error(fmt::format("message of {} bytes is over the limit of {}", len,
                                  kMaxMultistreamMessage)));
  }
  if (input.size() - pos < len) return std::nullopt;
  auto text = TextOf(input.subspan(pos, static_cast<size_t>(len)));
  if (!text) return Fail(text.error());
  // The size covers the length prefix as well: 1 + 3 = 4 for "na", which is how far the caller
  // must advance.
  return MultistreamMessage{std::move(*text), pos + static_cast<size_t>(len)};
}

}  // namespace corvex::libp2p::host
