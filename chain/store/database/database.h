// The byte-level key-value interfaces of the chain library's storage.
//
// Database: values by key plus a reference count per key (kept beside the values).
// Batch: puts, deletes and count changes gathered and applied by Write.
// Putter: what a proof or a batch writes into.
// store::ErrKeyNotFound ("KeyNotFound") is the error of every store layer for a key
// that has no value, or, for CountReference, no count.
//
// Thread safety: a Database may be used from any thread; a Batch by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/error/error.h"

namespace corvex::store {

extern const Error ErrKeyNotFound;  // "KeyNotFound"

}  // namespace corvex::store

namespace corvex::database {

using Bytes = std::vector<uint8_t>;
using Key = std::span<const uint8_t>;

class Putter {
 public:
  virtual ~Putter() = default;
  virtual Status Put(Key key, std::span<const uint8_t> value) = 0;
};

class Batch : public Putter {
 public:
  virtual Status Delete(Key key) = 0;
  virtual Status Dereference(Key key) = 0;
  Status Put(Key key, std::span<const uint8_t> value) override = 0;
  virtual Status Reference(Key key) = 0;
  virtual void Reset() = 0;
  // Value bytes queued, plus one for each queued delete, reference and dereference.
  virtual int64_t ValueSize() const = 0;
  virtual Status Write() = 0;
};

class Database : public Putter {
 public:
  virtual void Close() = 0;
  virtual Expected<int64_t> CountReference(Key key) = 0;
  virtual Status Delete(Key key) = 0;
  virtual Status Dereference(Key key) = 0;
  virtual Expected<Bytes> Get(Key key) = 0;
  virtual Expected<bool> Has(Key key) = 0;
  virtual std::unique_ptr<Batch> NewBatch() = 0;
  Status Put(Key key, std::span<const uint8_t> value) override = 0;
  virtual Status Reference(Key key) = 0;
};

}  // namespace corvex::database
