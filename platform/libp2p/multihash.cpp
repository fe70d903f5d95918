/*
 * Reads and builds multihashes, which put a hash code and a digest length before the digest.
 * Parsing copies nothing: the view's digest points into the caller's bytes and is valid only as
 * long as they are.
 */
#include "platform/libp2p/multihash.h"

#include "platform/libp2p/crypto/sha256.h"
#include "platform/protowire/varint.h"

namespace corvex::libp2p {

const Error kErrMultihash("multihash: invalid multihash");

namespace {
Error MultihashBad(const char* what) { return Error::OfKind(kErrMultihash, std::string("multihash: ") + what); }
}  // namespace

Expected<MultihashView> ParseMultihash(std::span<const uint8_t> bytes) {
  MultihashView mh;
  size_t pos = 0;
  uint64_t len;
  if (!protowire::ReadUvarint(bytes, &pos, &mh.code) || !protowire::ReadUvarint(bytes, &pos, &len)) {
    return Fail(MultihashBad("bad varint"));
  }
  // Demanding equality refuses both a digest cut short and bytes trailing after it.
  if (len != bytes.size() - pos) return Fail(MultihashBad("digest length does not match"));
  // Only sha2-256 has its length fixed here; under other codes a digest of whatever length was
  // declared passes.
  if (mh.code == kSha2_256Code && len != 32) return Fail(MultihashBad("sha2-256 digest must be 32 bytes"));
  mh.digest = bytes.subspan(pos);
  return mh;
}

std::vector<uint8_t> EncodeMultihash(uint64_t code, std::span<const uint8_t> digest) {
  std::vector<uint8_t> out;
  out.reserve(protowire::VarintSize(code) + protowire::VarintSize(digest.size()) + digest.size());
  protowire::AppendVarint(&out, code);
  // The length prefix comes from the digest itself and is not checked against the code.
  protowire::AppendVarint(&out, digest.size());
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

std::vector<uint8_t> Sha256Multihash(std::span<const uint8_t> data) {
  return EncodeMultihash(kSha2_256Code, crypto::Sha256(data));
}

}  // namespace corvex::libp2p
