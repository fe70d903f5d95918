/*
 * Decides whether a DHT record is acceptable and stores accepted ones. Validators takes the
 * namespace from the key, finds the validator registered for it and hands it the key and value.
 * RecordStore is separate: it checks only size and count, so a caller runs Validate before Put.
 */
#include "platform/libp2p/kaddht/records.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/libp2p/crypto/keys.h"
#include "platform/libp2p/peer_id.h"

namespace corvex::libp2p::kaddht {

const Error kErrInvalidRecord("dht: invalid record");

namespace {
Error Invalid(std::string what) {
  return Error::OfKind(kErrInvalidRecord, "dht: invalid record: " + what);
}
}  // namespace

// Ignores the values and answers 0 even for an empty list, so the caller must pass at least one.
size_t Validator::Select(std::span<const uint8_t>, const std::vector<std::vector<uint8_t>>&) const {
  return 0;
}

Status PublicKeyValidator::Validate(std::span<const uint8_t> key,
                                    std::span<const uint8_t> value) const {
  constexpr std::string_view kPrefix = "/pk/";
  // The length test comes first so that the comparison cannot read past a short key; it also
  // refuses a bare "/pk/".
  if (key.size() <= kPrefix.size() || !std::equal(kPrefix.begin(), kPrefix.end(), key.begin())) {
    return Fail(Invalid("a public key record's key must be /pk/<peer ID>"));
  }
  // What follows the prefix is the binary peer ID, not its text form.
  auto id = PeerId::FromBytes(key.subspan(kPrefix.size()));
  if (!id) return Fail(Invalid("the key names no peer ID: " + id.error().message()));
  auto pk = crypto::PublicKey::Unmarshal(value);
  if (!pk) return Fail(Invalid("the value is no public key: " + pk.error().message()));
  // Both halves may be well formed and still not belong together; this ties the value to the key,
  // so a peer cannot publish its own key under another's ID.
  if (!id->Matches(*pk)) return Fail(Invalid("the public key is not the one the key names"));
  return {};
}

Validators::Validators() { Add("pk", std::make_shared<PublicKeyValidator>()); }

void Validators::Add(std::string ns, std::shared_ptr<const Validator> v) {
  // Adding a namespace again replaces its validator, "pk" included, and drops the map's ownership
  // of the old one.
  by_ns_[std::move(ns)] = std::move(v);
}

std::optional<std::string> Validators::Namespace(std::span<const uint8_t> key) {
  // The shortest key accepted is "/a/", with nothing after the second slash; what the rest must
  // hold is left to the validator.
  if (key.size() < 3 || key[0] != '/') return std::nullopt;
  // The search starts after the leading slash. "/pk/x" gives "pk", while "/pk" has no closing
  // slash and "//x" has an empty name, so both give nullopt.
  auto end = std::find(key.begin() + 1, key.end(), uint8_t{'/'});
  if (end == key.end() || end == key.begin() + 1) return std::nullopt;
  return std::string(key.begin() + 1, end);
}

Expected<const Validator*> Validators::For(std::span<const uint8_t> key) const {
  auto ns = Namespace(key);
  if (!ns) return Fail(Invalid("the key has no namespace"));
  auto it = by_ns_.find(*ns);
  if (it == by_ns_.end()) return Fail(Invalid("no validator for namespace \"" + *ns + "\""));
  // The map keeps ownership; the pointer is good only while this validator stays registered.
  return it->second.get();
}

Status Validators::Validate(std::span<const uint8_t> key, std::span<const uint8_t> value) const {
  auto v = For(key);
  if (!v) return Fail(v.error());
  return (*v)->Validate(key, value);
}

Status RecordStore::Put(const Record& r) {
  if (r.value.size() > opts_.max_value_size) {
    return Fail(
        Invalid(fmt::format("value of {} bytes, over {}", r.value.size(), opts_.max_value_size)));
  }
  std::lock_guard lock(mu_);
  auto it = records_.find(r.key);
  // Only an unknown key is held to the count, so a full store can still update what it has.
  if (it == records_.end() && records_.size() >= opts_.max_records) {
    return Fail(Invalid(fmt::format("the store holds {} records already", opts_.max_records)));
  }
  records_[r.key] = r;
  return {};
}

std::optional<Record> RecordStore::Get(std::span<const uint8_t> key) const {
  std::lock_guard lock(mu_);
  // The map is keyed by vector, so the span is copied for the lookup.
  auto it = records_.find(std::vector<uint8_t>(key.begin(), key.end()));
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

}  // namespace corvex::libp2p::kaddht
