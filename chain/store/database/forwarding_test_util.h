// ForwardingDatabase and ForwardingBatch: a Database and a Batch that hand every call to a
// real one, for the test doubles that step in on a few calls (failing one, or ending the
// process before it) and pass the rest through. A double derives from them and overrides
// what it intercepts; a double of the database that wants its own batches overrides
// NewBatch and wraps real_->NewBatch() in a ForwardingBatch of its own.
//
// Thread safety: that of the real database and batch.
#pragma once

#include <memory>
#include <span>
#include <utility>

#include "chain/store/database/database.h"

namespace corvex::database::testutil {

class ForwardingBatch : public Batch {
 public:
  explicit ForwardingBatch(std::unique_ptr<Batch> real) : real_(std::move(real)) {}
  Status Delete(Key k) override { return real_->Delete(k); }
  Status Dereference(Key k) override { return real_->Dereference(k); }
  Status Put(Key k, std::span<const uint8_t> v) override { return real_->Put(k, v); }
  Status Reference(Key k) override { return real_->Reference(k); }
  void Reset() override { real_->Reset(); }
  int64_t ValueSize() const override { return real_->ValueSize(); }
  Status Write() override { return real_->Write(); }

 protected:
  std::unique_ptr<Batch> real_;
};

class ForwardingDatabase : public Database {
 public:
  // *real must outlive this object and the batches it makes.
  explicit ForwardingDatabase(Database* real) : real_(real) {}
  void Close() override { real_->Close(); }
  Expected<int64_t> CountReference(Key k) override { return real_->CountReference(k); }
  Status Delete(Key k) override { return real_->Delete(k); }
  Status Dereference(Key k) override { return real_->Dereference(k); }
  Expected<Bytes> Get(Key k) override { return real_->Get(k); }
  Expected<bool> Has(Key k) override { return real_->Has(k); }
  std::unique_ptr<Batch> NewBatch() override {
    return std::make_unique<ForwardingBatch>(real_->NewBatch());
  }
  Status Put(Key k, std::span<const uint8_t> v) override { return real_->Put(k, v); }
  Status Reference(Key k) override { return real_->Reference(k); }

 protected:
  Database* real_;
};

}  // namespace corvex::database::testutil
