/*
 * Converts network addresses between text and a packed binary form and takes them apart. The
 * binary bytes are the only state of a Multiaddr; text is produced from them on demand. Parse and
 * FromBytes are the two ways in from outside and check variable-size values with the same
 * function. Reading goes through one walker, which finds each component's limits from the protocol
 * table and hands them to a callback. Because construction is checked, the reading methods ignore
 * the walker's status.
 */
#include "platform/libp2p/multiaddr.h"

#include <fmt/format.h>

#include "platform/base58/base58.h"
#include "platform/libp2p/multiaddr_values.h"
#include "platform/protowire/varint.h"

namespace corvex::libp2p {

const Error kErrMultiaddr("multiaddr: invalid multiaddr");

namespace {

// The shape of a protocol's value. It decides how the value is sized in binary, how its text is
// read and printed, and which check it gets.
enum class Value { kNone, kIp4, kIp6, kPort, kName, kPath, kPeerId };

struct Protocol {
  uint64_t code;
  std::string_view name;
  Value value;
};

// Text and binary lookups both use this table, so a protocol missing here is refused in either
// form. A new fixed-size value shape also needs a case in FixedSize, whose default treats it as
// length-prefixed.
constexpr Protocol kProtocols[] = {
    {proto::kIp4, "ip4", Value::kIp4},          {proto::kTcp, "tcp", Value::kPort},
    {proto::kUdp, "udp", Value::kPort},         {proto::kIp6, "ip6", Value::kIp6},
    {proto::kIp6Zone, "ip6zone", Value::kName}, {proto::kDns, "dns", Value::kName},
    {proto::kDns4, "dns4", Value::kName},       {proto::kDns6, "dns6", Value::kName},
    {proto::kDnsaddr, "dnsaddr", Value::kName}, {proto::kUnix, "unix", Value::kPath},
    {proto::kP2p, "p2p", Value::kPeerId},       {proto::kP2pCircuit, "p2p-circuit", Value::kNone},
    {proto::kTls, "tls", Value::kNone},         {proto::kNoise, "noise", Value::kNone},
    {proto::kQuic, "quic", Value::kNone},       {proto::kQuicV1, "quic-v1", Value::kNone},
    {proto::kWs, "ws", Value::kNone},           {proto::kWss, "wss", Value::kNone},
};

const Protocol* ByCode(uint64_t code) {
  for (const auto& p : kProtocols) {
    if (p.code == code) return &p;
  }
  return nullptr;
}

const Protocol* ByName(std::string_view name) {
  // The alias exists only in text: the binary form stores the p2p code, so an address read with
  // ipfs is printed with p2p.
  if (name == "ipfs") name = "p2p";
  for (const auto& p : kProtocols) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

Error MultiaddrBad(std::string what, Error cause = {}) {
  return Error::OfKind(kErrMultiaddr, "multiaddr: " + what, std::move(cause));
}

// Fixed value sizes; 0 for none, -1 for a length-prefixed value.
int FixedSize(Value v) {
  switch (v) {
    case Value::kNone:
      return 0;
    case Value::kIp4:
      return 4;
    case Value::kIp6:
      return 16;
    case Value::kPort:
      return 2;
    default:
      return -1;
  }
}

// Checks a binary value of a variable-size protocol.
Status CheckValue(const Protocol& p, std::span<const uint8_t> v) {
  switch (p.value) {
    case Value::kName:
      if (auto st = maddr::CheckName(v); !st) return Fail(MultiaddrBad(std::string(p.name), st.error()));
      return {};
    case Value::kPath:
      if (v.empty()) return Fail(MultiaddrBad("empty unix path"));
      if (!maddr::IsUtf8(v)) return Fail(MultiaddrBad("unix path is not UTF-8"));
      return {};
    case Value::kPeerId:
      if (auto id = PeerId::FromBytes(v); !id) return Fail(MultiaddrBad("bad p2p value", id.error()));
      return {};
    // Fixed-size values need no check here: Walk has already made sure of their length, and every
    // bit pattern of that length is a valid address or port.
    default:
      return {};
  }
}

// Walks the binary form; calls fn(const Protocol&, value span, component span) per component.
template <typename Fn>
Status Walk(std::span<const uint8_t> b, Fn&& fn) {
  size_t pos = 0;
  while (pos < b.size()) {
    size_t start = pos;
    uint64_t code;
    if (auto st = protowire::ReadUvarint(b, &pos, &code); !st) {
      return Fail(MultiaddrBad("bad protocol code", st.error()));
    }
    const Protocol* p = ByCode(code);
    if (!p) return Fail(MultiaddrBad(fmt::format("unknown protocol code 0x{:x}", code)));
    int fixed = FixedSize(p->value);
    size_t len;
    if (fixed >= 0) {
      len = static_cast<size_t>(fixed);
    } else {
      uint64_t l;
      if (auto st = protowire::ReadUvarint(b, &pos, &l); !st) {
        return Fail(MultiaddrBad("bad value length", st.error()));
      }
      // The 64-bit length is compared before it is narrowed to size_t, which could cut it down on
      // a 32-bit platform. Since pos never passes the end, the subtraction cannot wrap, while
      // adding the length to pos could.
      if (l > b.size() - pos) return Fail(MultiaddrBad(fmt::format("{} value truncated", p->name)));
      len = static_cast<size_t>(l);
    }
    if (len > b.size() - pos) return Fail(MultiaddrBad(fmt::format("{} value truncated", p->name)));
    auto value = b.subspan(pos, len);
    pos += len;
    fn(*p, value, b.subspan(start, pos - start));
  }
  return {};
}

}  // namespace

Expected<Multiaddr> Multiaddr::FromBytes(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return Fail(MultiaddrBad("empty multiaddr"));
  Status check;
  auto st = Walk(bytes, [&](const Protocol& p, std::span<const uint8_t> v, auto) {
    // Walk cannot be stopped from the callback, so only the first bad value is kept. A framing
    // error found anywhere takes precedence over it.
    if (check) check = CheckValue(p, v);
  });
  if (!st) return Fail(st.error());
  if (!check) return Fail(check.error());
  return Multiaddr(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// Splits the text into segments, then reads a protocol name and, where the protocol has one, the
// segment after it as its value, appending each component in binary.
Expected<Multiaddr> Multiaddr::Parse(std::string_view text) {
  if (text.empty() || text[0] != '/') return Fail(MultiaddrBad("must begin with /"));
  std::vector<std::string_view> parts;
  for (size_t i = 0; i < text.size();) {
    size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) parts.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  if (parts.empty()) return Fail(MultiaddrBad("empty multiaddr"));
  std::vector<uint8_t> out;
  for (size_t i = 0; i < parts.size(); i++) {
    const Protocol* p = ByName(parts[i]);
    if (!p) return Fail(MultiaddrBad(fmt::format("unknown protocol {:?}", std::string(parts[i]))));
    protowire::AppendVarint(&out, p->code);
    if (p->value == Value::kNone) continue;
    // The next segment is taken as the value whatever it says, even if it is a protocol name. The
    // increment also makes the loop continue after the value.
    if (++i == parts.size()) return Fail(MultiaddrBad(fmt::format("{} needs a value", p->name)));
    std::string_view s = parts[i];
    std::vector<uint8_t> v;
    switch (p->value) {
      case Value::kIp4: {
        auto a = maddr::ParseIp4(s);
        if (!a) return Fail(MultiaddrBad(fmt::format("invalid ip4 address {:?}", std::string(s))));
        v.assign(a->begin(), a->end());
        break;
      }
      case Value::kIp6: {
        auto a = maddr::ParseIp6(s);
        if (!a) return Fail(MultiaddrBad(fmt::format("invalid ip6 address {:?}", std::string(s))));
        v.assign(a->begin(), a->end());
        break;
      }
      case Value::kPort: {
        auto port = maddr::ParsePort(s);
        if (!port) return Fail(MultiaddrBad(fmt::format("invalid {} port {:?}", p->name, std::string(s))));
        // Ports are stored high byte first: 4001 becomes 0f a1.
        v = {static_cast<uint8_t>(*port >> 8), static_cast<uint8_t>(*port)};
        break;
      }
      case Value::kName:
        v.assign(s.begin(), s.end());
        break;
      case Value::kPath: {
        // A slash inside a path must be written as %2F, since a plain one would have split the
        // segment: tmp%2Fp2p.sock is stored as tmp/p2p.sock.
        auto d = maddr::PercentDecode(s);
        if (!d) return Fail(MultiaddrBad("invalid unix path", d.error()));
        v = std::move(*d);
        break;
      }
      case Value::kPeerId: {
        auto id = PeerId::Parse(s);
        if (!id) return Fail(MultiaddrBad("invalid p2p value", id.error()));
        // Only the ID's bytes are kept, so an ID given in CID form is later printed in base58.
        v = id->bytes();
        break;
      }
      case Value::kNone:
        break;
    }
    // Names arrive here unchecked, and a decoded path can still be invalid UTF-8, so this check
    // has to come before the bytes are appended.
    if (auto st = CheckValue(*p, v); !st) return Fail(st.error());
    if (FixedSize(p->value) < 0) protowire::AppendVarint(&out, v.size());
    out.insert(out.end(), v.begin(), v.end());
  }
  return Multiaddr(std::move(out));
}

// Prints components in stored order. The returns inside the callback end one component, not the
// whole text.
std::string Multiaddr::ToString() const {
  std::string out;
  (void)Walk(bytes_, [&](const Protocol& p, std::span<const uint8_t> v, auto) {
    out += '/';
    out += p.name;
    if (p.value == Value::kNone) return;
    out += '/';
    switch (p.value) {
      case Value::kIp4:
        out += maddr::FormatIp4(v);
        break;
      case Value::kIp6:
        out += maddr::FormatIp6(v);
        break;
      case Value::kPort:
        // Joins the two bytes again: 0f a1 gives 15 * 256 + 161 = 4001.
        out += std::to_string((v[0] << 8) | v[1]);
        break;
      case Value::kName:
        out.append(reinterpret_cast<const char*>(v.data()), v.size());
        break;
      case Value::kPath:
        out += maddr::PercentEncode(v);
        break;
      case Value::kPeerId:
        out += base58::Encode(v);
        break;
      case Value::kNone:
        break;
    }
  });
  return out;
}

// The values are views into this object's bytes, so the Multiaddr must outlive the list and stay
// unchanged. Calling this on a temporary leaves them dangling.
std::vector<Multiaddr::Component> Multiaddr::Components() const {
  std::vector<Component> out;
  (void)Walk(bytes_, [&](const Protocol& p, std::span<const uint8_t> v, auto) {
    out.push_back({p.code, p.name, v});
  });
  return out;
}

std::optional<std::span<const uint8_t>> Multiaddr::ValueFor(uint64_t code) const {
  std::optional<std::span<const uint8_t>> found;
  (void)Walk(bytes_, [&](const Protocol& p, std::span<const uint8_t> v, auto) {
    // Later matches are ignored. In a relay address with a p2p component on both sides of
    // p2p-circuit, this yields the relay's ID, while PeerIdSuffix yields the final peer's.
    if (!found && p.code == code) found = v;
  });
  return found;
}

std::optional<PeerId> Multiaddr::PeerIdSuffix() const {
  auto c = Components();
  // An address ending in p2p-circuit has no suffix, even if a p2p component comes earlier.
  if (c.empty() || c.back().code != proto::kP2p) return std::nullopt;
  auto id = PeerId::FromBytes(c.back().value);
  if (!id) return std::nullopt;
  return *id;
}

Multiaddr Multiaddr::WithoutPeerIdSuffix() const {
  std::span<const uint8_t> last;
  uint64_t last_code = 0;
  (void)Walk(bytes_, [&](const Protocol& p, auto, std::span<const uint8_t> whole) {
    last = whole;
    last_code = p.code;
  });
  // If the p2p component is the whole address, it is returned unchanged, since removing it would
  // leave an address with no components. Otherwise only the last component is cut, at the boundary
  // Walk found.
  if (last_code != proto::kP2p || last.size() == bytes_.size()) return *this;
  return Multiaddr(std::vector<uint8_t>(bytes_.begin(), bytes_.end() - static_cast<ptrdiff_t>(last.size())));
}

// Components carry their own sizes, so joining two valid byte strings gives a valid one and needs
// no new check. The order matters: this address comes first.
Multiaddr Multiaddr::Encapsulate(const Multiaddr& inner) const {
  std::vector<uint8_t> b = bytes_;
  b.insert(b.end(), inner.bytes_.begin(), inner.bytes_.end());
  return Multiaddr(std::move(b));
}

}  // namespace corvex::libp2p
