// KVStore: a value store that keeps RLP-encoded records in a Database.
//
//   kvstore::KVStore s(&db);
//   s.Put(key, block);          // EncodeToBytes, then db.Put
//   s.Get(key, &block);         // db.Get, then DecodeBytes (exactly one RLP value)
//
// The database is not owned and must outlive the store.
// Thread safety: as the database's.
#pragma once

#include <span>

#include "chain/rlp/rlp.h"
#include "chain/store/database/database.h"

namespace corvex::kvstore {

class KVStore {
 public:
  explicit KVStore(database::Database* db) : db_(db) {}

  // An encoding error writes nothing and is returned.
  template <typename T>
  Status Put(std::span<const uint8_t> key, const T& value) {
    auto enc = rlp::EncodeToBytes(value);
    if (!enc) return Fail(enc.error());
    return db_->Put(key, *enc);
  }

  // store::ErrKeyNotFound for an absent key, leaving *value as it was.
  template <typename T>
  Status Get(std::span<const uint8_t> key, T* value) {
    auto raw = db_->Get(key);
    if (!raw) return Fail(raw.error());
    return rlp::DecodeBytes(*raw, value);
  }

  Status Delete(std::span<const uint8_t> key) { return db_->Delete(key); }

 private:
  database::Database* db_;
};

inline KVStore NewKVStore(database::Database* db) { return KVStore(db); }

}  // namespace corvex::kvstore
