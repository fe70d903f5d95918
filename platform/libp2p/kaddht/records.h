// Values kept in the DHT (PUT_VALUE, GET_VALUE) and the rules they must pass.
//
// A record key is a path whose first segment names its namespace ("/pk/<multihash>"). Each
// namespace has a validator; a record of a namespace without one is refused, so peers cannot
// park arbitrary data with us. The one built in is "pk": the value is a marshalled public
// key, and the key's multihash must be the peer ID of that key.
//
// The store keeps at most `max_records` records of at most `max_value_size` bytes; a new key
// beyond the bound is refused (a valid replacement of a stored key passes).
//
// Thread safety: validators are immutable; every method of RecordStore may be called from
// any thread.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/libp2p/kaddht/message.h"

namespace corvex::libp2p::kaddht {

extern const Error kErrInvalidRecord;  // kind of "dht: invalid record: ..."

class Validator {
 public:
  virtual ~Validator() = default;
  virtual Status Validate(std::span<const uint8_t> key, std::span<const uint8_t> value) const = 0;
  // Which of several valid values for one key is best (their index); the first by default.
  virtual size_t Select(std::span<const uint8_t> key,
                        const std::vector<std::vector<uint8_t>>& values) const;
};

// "pk": public keys under /pk/<peer ID multihash>.
class PublicKeyValidator : public Validator {
 public:
  Status Validate(std::span<const uint8_t> key, std::span<const uint8_t> value) const override;
};

// Validators by namespace.
class Validators {
 public:
  // With "pk".
  Validators();
  void Add(std::string ns, std::shared_ptr<const Validator> v);
  // The namespace of a key: "/ns/rest" gives "ns"; nullopt when the key has no such form.
  static std::optional<std::string> Namespace(std::span<const uint8_t> key);
  // The validator of the key's namespace, or an error naming why there is none.
  Expected<const Validator*> For(std::span<const uint8_t> key) const;
  Status Validate(std::span<const uint8_t> key, std::span<const uint8_t> value) const;

 private:
  std::map<std::string, std::shared_ptr<const Validator>, std::less<>> by_ns_;
};

struct RecordStoreOptions {
  size_t max_records = 4096;
  size_t max_value_size = 32 << 10;
};

class RecordStore {
 public:
  explicit RecordStore(RecordStoreOptions options = {}) : opts_(options) {}
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  // Stores a record that the caller has validated; refused beyond the bounds.
  Status Put(const Record& r);
  std::optional<Record> Get(std::span<const uint8_t> key) const;

 private:
  const RecordStoreOptions opts_;
  mutable std::mutex mu_;
  std::map<std::vector<uint8_t>, Record, std::less<>> records_;
};

}  // namespace corvex::libp2p::kaddht
