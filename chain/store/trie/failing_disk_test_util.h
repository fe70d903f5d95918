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
#include "chain/store/database/forwarding_test_util.h"

namespace corvex::trie::testutil {

class FailingDisk final : public database::testutil::ForwardingDatabase {
 public:
  // *real must outlive the wrapper and the batches it makes.
  explicit FailingDisk(database::Database* real) : ForwardingDatabase(real) {}

  // Batch writes that still succeed; the next one after them fails with "disk full".
  int writes = INT_MAX;
  // The Delete that fails with "disk full", counting from the next one (1 is the next);
  // 0 for none. It fails once: later ones succeed again.
  int failDelete = 0;
  // Deletes asked for so far, the failed ones included.
  int deletes = 0;

  // The node database never closes its disk; the test that made the store does.
  void Close() override {}
  Status Delete(database::Key k) override {
    ++deletes;
    if (failDelete > 0 && --failDelete == 0) return Fail("disk full");
    return real_->Delete(k);
  }
  std::unique_ptr<database::Batch> NewBatch() override {
    return std::make_unique<FailingBatch>(this, real_->NewBatch());
  }

 private:
  class FailingBatch final : public database::testutil::ForwardingBatch {
   public:
    FailingBatch(FailingDisk* d, std::unique_ptr<database::Batch> b)
        : ForwardingBatch(std::move(b)), d_(d) {}
    Status Write() override {
      if (d_->writes <= 0) return Fail("disk full");
      --d_->writes;
      return real_->Write();
    }

   private:
    FailingDisk* d_;
  };
};

}  // namespace corvex::trie::testutil
