// A ledger state view over a tree store on a real LevelDB store in a temporary folder,
// with the means to write a version to disk and open a new view on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "chain/ledger/state/store_view.h"
#include "chain/log/logger.h"
#include "chain/store/backend/ldb.h"
#include "platform/testkit/testkit.h"

namespace corvex::ledger::state::testutil {

struct Disk {
  testkit::TempDir dir;
  std::unique_ptr<backend::LDBDatabase> ldb;

  Disk() {
    auto db = backend::LDBDatabase::New(dir.str() + "/main", dir.str() + "/ref", 16, 16);
    EXPECT_TRUE(db) << db.error().message();
    if (db) ldb = std::move(*db);
  }

  // A view at height on the tree with this root (zero: a new tree).
  std::unique_ptr<StoreView> View(uint64_t height, const common::Hash& root = {}) {
    auto ts = treestore::TreeStore::New(root, ldb.get());
    EXPECT_TRUE(ts) << ts.error().message();
    if (!ts) return nullptr;
    return std::make_unique<StoreView>(height, std::move(*ts));
  }

  // Writes the view's tree to disk and answers its root.
  static common::Hash Persist(StoreView& sv) {
    auto root = sv.Store().Trie().Commit(nullptr);
    EXPECT_TRUE(root) << root.error().message();
    if (!root) return {};
    auto st = sv.Store().NodeDatabase()->Commit(*root, false);
    EXPECT_TRUE(st) << st.error().message();
    return *root;
  }
};

// What a panic-level stop of f says; "(no stop)" when f returned.
template <typename F>
std::string StopMessage(F&& f) {
  try {
    f();
  } catch (const log::PanicError& e) {
    return e.what();
  }
  return "(no stop)";
}

inline std::vector<uint8_t> Text(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace corvex::ledger::state::testutil
