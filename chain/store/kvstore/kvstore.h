// KVStore: a value store that keeps RLP-encoded records in a Database.
//
//   kvstore::KVStore s(&db);
//   s.Put(key, block);          // EncodeToBytes, then db.Put
//   s.Get(key, &block);         // db.Get, then DecodeBytes (exactly one RLP value)
//   auto b = s.NewBatch(); b.Put(k1, v1); b.Put(k2, v2); b.Write();   // all or none
//
// The database is not owned and must outlive the store.
// Thread safety: as the database's.
#pragma once

#include <memory>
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

  // Puts and deletes gathered and written at once by Write, all or none.
  class Batch {
   public:
    explicit Batch(std::unique_ptr<database::Batch> b) : b_(std::move(b)) {}
    // An encoding error queues nothing and is returned.
    template <typename T>
    Status Put(std::span<const uint8_t> key, const T& value) {
      auto enc = rlp::EncodeToBytes(value);
      if (!enc) return Fail(enc.error());
      return b_->Put(key, *enc);
    }
    Status Delete(std::span<const uint8_t> key) { return b_->Delete(key); }
    Status Write() { return b_->Write(); }

   private:
    std::unique_ptr<database::Batch> b_;
  };
  Batch NewBatch() { return Batch(db_->NewBatch()); }

 private:
  database::Database* db_;
};

inline KVStore NewKVStore(database::Database* db) { return KVStore(db); }

}  // namespace corvex::kvstore
