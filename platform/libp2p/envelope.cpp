/*
 * Seals a payload under a signature and opens it again. Seal signs the bytes that
 * EnvelopeSigningInput builds, and Open rebuilds them from the decoded fields and the caller's
 * domain, so any change to that layout breaks envelopes already signed. Marshal writes the wire
 * form that Open decodes through kSpec.
 */
#include "platform/libp2p/envelope.h"

#include "platform/protowire/table.h"
#include "platform/protowire/writer.h"

namespace corvex::libp2p {

namespace pw = corvex::protowire;

const Error kErrEnvelope("envelope: invalid envelope");
const Error kErrBadSignature("envelope: signature does not verify");

namespace {

// Open's switch uses the position in this table, not the field number: Signature is field 5 but
// index 3. Reordering the rows means changing the switch too.
constexpr pw::FieldSpec kFields[] = {
    {1, pw::WireType::kBytes, "PublicKey"},
    {2, pw::WireType::kBytes, "PayloadType"},
    {3, pw::WireType::kBytes, "Payload"},
    {5, pw::WireType::kBytes, "Signature"},
};
constexpr pw::MessageSpec kSpec{"Envelope", kFields};

Error EnvelopeBad(const char* what, Error cause = {}) {
  return Error::OfKind(kErrEnvelope, std::string("envelope: ") + what, std::move(cause));
}

// The length keeps neighbouring fields apart: without it, type "ab" with payload "c" would sign
// the same bytes as type "a" with payload "bc".
void AppendLengthPrefixed(std::vector<uint8_t>* out, std::span<const uint8_t> b) {
  pw::AppendVarint(out, b.size());
  out->insert(out->end(), b.begin(), b.end());
}

}  // namespace

std::vector<uint8_t> EnvelopeSigningInput(std::string_view domain,
                                          std::span<const uint8_t> payload_type,
                                          std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  // A 64-bit varint takes at most 10 bytes, so 30 covers the three length prefixes without a
  // reallocation.
  out.reserve(domain.size() + payload_type.size() + payload.size() + 30);
  AppendLengthPrefixed(&out, {reinterpret_cast<const uint8_t*>(domain.data()), domain.size()});
  AppendLengthPrefixed(&out, payload_type);
  AppendLengthPrefixed(&out, payload);
  return out;
}

std::vector<uint8_t> Envelope::Marshal() const {
  auto key = public_key.Marshal();
  std::vector<uint8_t> out;
  out.reserve(key.size() + payload_type.size() + payload.size() + signature.size() + 16);
  pw::Writer w(&out);
  w.Bytes(1, key);
  if (!payload_type.empty()) w.Bytes(2, payload_type);
  if (!payload.empty()) w.Bytes(3, payload);
  if (!signature.empty()) w.Bytes(5, signature);
  return out;
}

Expected<Envelope> Envelope::Seal(const crypto::PrivateKey& key, std::string_view domain,
                                  std::span<const uint8_t> payload_type,
                                  std::span<const uint8_t> payload) {
  auto sig = key.Sign(EnvelopeSigningInput(domain, payload_type, payload));
  if (!sig) return Fail(sig.error());
  return Envelope{key.public_key(), {payload_type.begin(), payload_type.end()},
                  {payload.begin(), payload.end()}, std::move(*sig)};
}

Expected<Envelope> Envelope::Open(std::span<const uint8_t> bytes, std::string_view domain) {
  // A field missing from the input leaves its span empty, which matches Marshal leaving out empty
  // ones; the signature is then checked over a zero length for it.
  std::span<const uint8_t> key, type, payload, sig;
  auto st = pw::DecodeMessage(bytes, kSpec, [&](int index, const pw::Field& f) -> Status {
    switch (index) {
      case 0:
        key = f.bytes;
        break;
      case 1:
        type = f.bytes;
        break;
      case 2:
        payload = f.bytes;
        break;
      case 3:
        sig = f.bytes;
        break;
    }
    return {};
  });
  if (!st) return Fail(EnvelopeBad("does not decode", st.error()));
  auto pub = crypto::PublicKey::Unmarshal(key);
  if (!pub) return Fail(EnvelopeBad("bad public key", pub.error()));
  // A failed signature gives kErrBadSignature, while decoding and key failures are of kind
  // kErrEnvelope, so callers can tell them apart.
  if (!pub->Verify(EnvelopeSigningInput(domain, type, payload), sig)) {
    return Fail(kErrBadSignature);
  }
  return Envelope{*pub, {type.begin(), type.end()}, {payload.begin(), payload.end()},
                  {sig.begin(), sig.end()}};
}

}  // namespace corvex::libp2p
