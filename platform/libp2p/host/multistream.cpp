#include "platform/libp2p/host/multistream.h"

#include <fmt/format.h>

#include "platform/protowire/varint.h"

namespace corvex::libp2p::host {

const Error kErrProtocolNotSupported("libp2p: protocol not supported");

namespace {

void AppendMessage(std::vector<uint8_t>* out, std::string_view text) {
  protowire::AppendVarint(out, text.size() + 1);
  out->insert(out->end(), text.begin(), text.end());
  out->push_back('\n');
}

Expected<std::string> ReadMessage(net::ByteStream& s) {
  auto msg = s.ReadLengthPrefixed(kMaxMultistreamMessage);
  if (!msg) return Fail(msg.error());
  if (msg->empty() || msg->back() != '\n') {
    return Fail(Error("libp2p: multistream message without its newline"));
  }
  return std::string(msg->begin(), msg->end() - 1);
}

Status ExpectHeader(net::ByteStream& s) {
  auto h = ReadMessage(s);
  if (!h) return Fail(h.error());
  if (*h != kMultistreamHeader) {
    return Fail(Error(fmt::format("libp2p: unexpected multistream header {:?}",
                                  h->substr(0, 64))));
  }
  return {};
}

}  // namespace

Expected<std::string> SelectOneOf(net::ByteStream& s, const std::vector<std::string>& protocols) {
  if (protocols.empty()) return Fail(kErrProtocolNotSupported);
  std::vector<uint8_t> out;
  AppendMessage(&out, kMultistreamHeader);
  AppendMessage(&out, protocols[0]);
  if (auto st = s.Write(out); !st) return Fail(st.error());
  if (auto st = ExpectHeader(s); !st) return Fail(st.error());
  for (size_t i = 0; i < protocols.size(); i++) {
    if (i > 0) {
      out.clear();
      AppendMessage(&out, protocols[i]);
      if (auto st = s.Write(out); !st) return Fail(st.error());
    }
    auto reply = ReadMessage(s);
    if (!reply) return Fail(reply.error());
    if (*reply == protocols[i]) return protocols[i];
    if (*reply != "na") {
      return Fail(Error(fmt::format("libp2p: unexpected multistream reply {:?}", reply->substr(0, 64))));
    }
  }
  return Fail(kErrProtocolNotSupported);
}

Expected<std::string> NegotiateInbound(net::ByteStream& s,
                                       const std::function<bool(std::string_view)>& supported) {
  // Our header goes out at once; a dialer must not wait for it, and one that does gets it.
  std::vector<uint8_t> out;
  AppendMessage(&out, kMultistreamHeader);
  if (auto st = s.Write(out); !st) return Fail(st.error());
  if (auto st = ExpectHeader(s); !st) return Fail(st.error());
  // A bound on refused proposals, so a peer cannot keep the channel in negotiation forever.
  for (int tries = 0; tries < 64; tries++) {
    auto p = ReadMessage(s);
    if (!p) return Fail(p.error());
    out.clear();
    if (supported(*p)) {
      AppendMessage(&out, *p);
      if (auto st = s.Write(out); !st) return Fail(st.error());
      return *p;
    }
    AppendMessage(&out, "na");
    if (auto st = s.Write(out); !st) return Fail(st.error());
  }
  return Fail(Error("libp2p: too many refused protocol proposals"));
}

}  // namespace corvex::libp2p::host
