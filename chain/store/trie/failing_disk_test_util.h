// FailingDisk: a real disk database (LevelDB in the tests) that fails on demand, for the
// failure paths of the node database's writes and of trie pruning. Every call goes to the
// real store except the ones chosen to fail, which are refused before they reach it, so a
// failed call changes nothing on disk.
//
// Thread safety: one thread at a time (the knobs are plain fields).
#pragma once

#include <climits>
#include <memory>
#include <utility>

#include "chain/store/database/database.h"

namespace corvex::trie::testutil {

class FailingDisk final : public database::Database {
 public:
  // *real must outlive the wrapper and the batches it makes.
  explicit FailingDisk(database::Database* real) : real_(real) {}

  // Batch writes that still succeed; the next one after them fails with "disk full".
  int writes = INT_MAX;
  // The Delete that fails with "disk full", counting from the next one (1 is the next);
  // 0 for none. It fails once: later ones succeed again.
  int failDelete = 0;
  // Deletes asked for so far, the failed ones included.
  int deletes = 0;

  void Close() override {}
  Expected<int64_t> CountReference(database::Key k) override { return real_->CountReference(k); }
  Status Delete(database::Key k) override {
    ++deletes;
    if (failDelete > 0 && --failDelete == 0) return Fail("disk full");
    return real_->Delete(k);
  }
  Status Dereference(database::Key k) override { return real_->Dereference(k); }
  Expected<database::Bytes> Get(database::Key k) override { return real_->Get(k); }
  Expected<bool> Has(database::Key k) override { return real_->Has(k); }
  Status Put(database::Key k, std::span<const uint8_t> v) override { return real_->Put(k, v); }
  Status Reference(database::Key k) override { return real_->Reference(k); }
  std::unique_ptr<database::Batch> NewBatch() override {
    return std::make_unique<FailingBatch>(this, real_->NewBatch());
  }

 private:
  class FailingBatch final : public database::Batch {
   public:
    FailingBatch(FailingDisk* d, std::unique_ptr<database::Batch> b) : d_(d), b_(std::move(b)) {}
    Status Delete(database::Key k) override { return b_->Delete(k); }
    Status Dereference(database::Key k) override { return b_->Dereference(k); }
    Status Put(database::Key k, std::span<const uint8_t> v) override { return b_->Put(k, v); }
    Status Reference(database::Key k) override { return b_->Reference(k); }
    void Reset() override { b_->Reset(); }
    int64_t ValueSize() const override { return b_->ValueSize(); }
    Status Write() override {
      if (d_->writes <= 0) return Fail("disk full");
      --d_->writes;
      return b_->Write();
    }

   private:
    FailingDisk* d_;
    std::unique_ptr<database::Batch> b_;
  };

  database::Database* real_;
};

}  // namespace corvex::trie::testutil
