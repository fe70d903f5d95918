/*
 * Converts content identifiers between their fields, bytes and text. Parse only undoes the text
 * encoding and hands the bytes to FromBytes, which tells the version from the first bytes and
 * checks the rest. Failures come back with the kind kErrCid.
 */
#include "platform/libp2p/cid.h"

#include "platform/base58/base58.h"
#include "platform/libp2p/multibase.h"
#include "platform/libp2p/multihash.h"
#include "platform/protowire/varint.h"

namespace corvex::libp2p {

const Error kErrCid("cid: invalid CID");

namespace {
Error Bad(const char* what, Error cause = {}) {
  return Error::OfKind(kErrCid, std::string("cid: ") + what, std::move(cause));
}
}  // namespace

std::vector<uint8_t> Cid::Bytes() const {
  if (version == 0) return multihash;
  std::vector<uint8_t> out;
  protowire::AppendVarint(&out, 1);
  protowire::AppendVarint(&out, codec);
  out.insert(out.end(), multihash.begin(), multihash.end());
  return out;
}

std::string Cid::ToString() const {
  if (version == 0) return base58::Encode(multihash);
  return MultibaseEncode(Bytes());
}

Expected<Cid> Cid::FromBytes(std::span<const uint8_t> bytes) {
  Cid c;
  // 0x12 is the sha2-256 code and 0x20 its length of 32, so 2 + 32 = 34 bytes; a CIDv1 starts with
  // 1 and cannot match.
  if (bytes.size() == 34 && bytes[0] == 0x12 && bytes[1] == 0x20) {
    c.version = 0;
    c.codec = kDagPbCodec;
    c.multihash.assign(bytes.begin(), bytes.end());
    return c;
  }
  size_t pos = 0;
  if (!protowire::ReadUvarint(bytes, &pos, &c.version) ||
      !protowire::ReadUvarint(bytes, &pos, &c.codec)) {
    return Fail(Bad("bad varint"));
  }
  if (c.version != 1) return Fail(Bad("unsupported CID version"));
  auto rest = bytes.subspan(pos);
  if (auto mh = ParseMultihash(rest); !mh) return Fail(Bad("bad multihash", mh.error()));
  c.multihash.assign(rest.begin(), rest.end());
  return c;
}

Expected<Cid> Cid::Parse(std::string_view text) {
  // 34 bytes that start 12 20 always take 46 base58btc characters and start with Qm.
  if (text.size() == 46 && text.substr(0, 2) == "Qm") {
    auto b = base58::Decode(text);
    if (!b) return Fail(Bad("bad base58btc", b.error()));
    return FromBytes(*b);
  }
  auto b = MultibaseDecode(text);
  if (!b) return Fail(Bad("bad multibase text", b.error()));
  auto c = FromBytes(*b);
  // CIDv0 carries no multibase prefix, so only the bare form is accepted.
  if (c && c->version == 0) return Fail(Bad("CIDv0 inside multibase text"));
  return c;
}

}  // namespace corvex::libp2p
