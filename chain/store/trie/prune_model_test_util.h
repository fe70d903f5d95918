// The pruning model: a random run of trie versions through a node database on a real
// LevelDB store (changes, hashing into the cache, Cap, Commit, Prune with disk deletes
// failing now and then, and reads), each version checked against a plain map of what it
// holds. The randomized tests and the fuzz target drive it with their own bytes.
//
// The rules the run keeps are the callers' rules: a version is pruned only when every
// hashed version has been committed (nodes only in the cache hold no disk reference),
// the newest version, which the working trie goes on from, is never pruned, and a version
// whose pruning failed is pruned again before any other.
//
// Not for GoogleTest alone (the fuzz target runs it too): a failure is a text, not an
// assertion.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "chain/store/backend/ldb.h"
#include "chain/store/trie/failing_disk_test_util.h"
#include "chain/store/trie/iterator.h"
#include "chain/store/trie/node_database.h"
#include "chain/store/trie/trie.h"

namespace corvex::trie::testutil {

class PruneModel {
 public:
  using Bytes = std::vector<uint8_t>;
  using Map = std::map<Bytes, Bytes>;

  // The key space: 64 keys of 1 to 4 bytes (so some keys begin others and some nodes are
  // embedded in their parents).
  static constexpr int kKeys = 64;

  // A run on a fresh store in the folder dir (which must exist and stay while it runs).
  explicit PruneModel(const std::string& dir) {
    auto ldb = backend::LDBDatabase::New(dir + "/main", dir + "/ref", 16, 16);
    if (!ldb) {
      failure_ = "the store does not open: " + ldb.error().message();
      return;
    }
    ldb_ = std::move(*ldb);
    failing_ = std::make_unique<FailingDisk>(ldb_.get());
    db_ = std::make_shared<Database>(failing_.get());
    auto t = Trie::New(emptyRoot, db_);
    if (!t) {
      failure_ = t.error().message();
      return;
    }
    work_ = std::move(*t);
  }

  // Runs the steps that ops spells, then the end: every version committed, every one but
  // the newest pruned. The first byte's low bit says whether changes delete keys too
  // (without deletes no node is ever made again; see remade). The first failure ends the
  // run; "" when there was none.
  std::string Run(std::span<const uint8_t> ops) {
    ops_ = ops;
    pos_ = 0;
    deletes_ = (Next() & 1) != 0;
    while (failure_.empty() && pos_ < ops_.size()) Step();
    if (failure_.empty()) Finish();
    return failure_;
  }

  // Whether a node of a new version was one already on disk (a change undone, or a delete
  // that collapses a branch back into an earlier node). Its commit then counts its children a
  // second time, which leaves records behind after the last pruning (never a node lost), so the end
  // checks for an empty store only when this stayed false.
  bool remade() const { return remade_; }

 private:
  enum class State { kCached, kKept, kPruning };
  struct Version {
    common::Hash root;
    Map map;
    State state;
  };

  uint8_t Next() { return pos_ < ops_.size() ? ops_[pos_++] : 0; }

  static Bytes Key(int i) {
    const common::Hash h = makeHashNode(Bytes{static_cast<uint8_t>(i)});
    return Bytes(h.begin(), h.begin() + 1 + i % 4);
  }

  void Step() {
    const uint8_t op = Next();
    switch (op % 8) {
      case 0:
      case 1:
        Change();
        break;
      case 2:
        Hash();
        break;
      case 3:
        CapStep();
        break;
      case 4:
        CommitStep();
        break;
      case 5:
        PruneStep();
        break;
      case 6:
        failing_->failDelete = 1 + Next() % 6;
        break;
      case 7:
        if (!versions_.empty()) {
          Version& v = versions_[Next() % versions_.size()];
          if (v.state != State::kPruning) Check(v, "a read");
        }
        break;
    }
  }

  void Change() {
    const int n = 1 + Next() % 8;
    for (int i = 0; i < n && failure_.empty(); ++i) {
      const Bytes k = Key(Next() % kKeys);
      const uint8_t how = Next();
      Status st;
      if (deletes_ && how % 4 == 0) {
        st = work_.TryDelete(k);
        map_.erase(k);
      } else {
        // Values never repeat, so a node is made again only when a change is undone.
        Bytes v(4 + how % 48, static_cast<uint8_t>(how));
        for (int b = 0; b < 4; ++b) v[b] = static_cast<uint8_t>(serial_ >> (8 * b));
        ++serial_;
        map_[k] = v;
        st = work_.TryUpdate(k, v);
      }
      if (!st) failure_ = "a change of the working trie failed: " + st.error().message();
    }
  }

  void Hash() {
    auto root = work_.Commit(nullptr);
    if (!root) {
      failure_ = "hashing failed: " + root.error().message();
      return;
    }
    for (const common::Hash& h : db_->Nodes()) {
      if (ldb_->Has(h).value_or(false)) remade_ = true;
    }
    versions_.push_back({*root, map_, State::kCached});
  }

  void CapStep() {
    const double size = db_->Size().first.bytes;
    const double limits[] = {0, size / 2, size * 3 / 4};
    if (auto st = db_->Cap(StorageSize{limits[Next() % 3]}); !st) {
      failure_ = "Cap failed: " + st.error().message();
    }
  }

  void CommitStep() {
    std::vector<Version*> cached;
    for (Version& v : versions_) {
      if (v.state == State::kCached) cached.push_back(&v);
    }
    if (cached.empty()) return;
    Version& v = *cached[Next() % cached.size()];
    if (auto st = db_->Commit(v.root, false); !st) {
      failure_ = "Commit failed: " + st.error().message();
      return;
    }
    v.state = State::kKept;
  }

  // Prunes a version the rules allow (the one that failed first); false when none.
  bool PruneStep() {
    size_t pick = versions_.size();
    for (size_t i = 0; i < versions_.size(); ++i) {
      if (versions_[i].state == State::kCached) return false;
      if (versions_[i].state == State::kPruning) pick = i;
    }
    if (pick == versions_.size()) {
      if (versions_.size() < 2) return false;
      pick = Next() % (versions_.size() - 1);  // never the newest
    }
    auto t = Trie::New(versions_[pick].root, db_);
    if (!t) {
      // A failed pruning may have taken the root's subtree but never the root itself.
      failure_ = fmt::format("version {} to prune does not open: {}", pick, t.error().message());
      return false;
    }
    if (auto st = t->Prune(nullptr); !st) {
      versions_[pick].state = State::kPruning;
    } else {
      versions_.erase(versions_.begin() + static_cast<std::ptrdiff_t>(pick));
    }
    for (Version& v : versions_) {
      if (v.state == State::kKept) Check(v, "a read after a pruning");
    }
    return true;
  }

  // Every key of the key space reads as v's map has it, and a walk finds nothing else:
  // from disk alone for a committed version, through the cache for one that is not.
  void Check(const Version& v, const char* when) {
    if (!failure_.empty()) return;
    std::shared_ptr<NodeDatabase> reader =
        v.state == State::kKept ? std::make_shared<Database>(ldb_.get()) : db_;
    auto t = Trie::New(v.root, reader);
    if (!t) {
      failure_ = fmt::format("{}: the root {:x} is gone: {}", when, v.root, t.error().message());
      return;
    }
    for (int i = 0; i < kKeys; ++i) {
      const Bytes k = Key(i);
      auto got = t->TryGet(k);
      if (!got) {
        failure_ = fmt::format("{}: key {} of {:x}: {}", when, i, v.root, got.error().message());
        return;
      }
      auto want = v.map.find(k);
      if (*got != (want == v.map.end() ? Bytes{} : want->second)) {
        failure_ = fmt::format("{}: key {} of {:x} reads a wrong value", when, i, v.root);
        return;
      }
    }
    size_t leaves = 0;
    auto it = t->NodeIterator({});
    while (it->Next(true)) leaves += it->Leaf();
    if (!it->Error().ok() || leaves != v.map.size()) {
      failure_ = fmt::format("{}: a walk of {:x} finds {} of {} values ({})", when, v.root, leaves,
                             v.map.size(), it->Error().message());
    }
  }

  void Finish() {
    failing_->failDelete = 0;
    Hash();
    for (Version& v : versions_) {
      if (v.state == State::kCached && failure_.empty()) {
        if (auto st = db_->Commit(v.root, false); !st) failure_ = st.error().message();
        v.state = State::kKept;
      }
    }
    while (failure_.empty() && versions_.size() > 1) {
      if (!PruneStep()) failure_ = "a version could not be pruned";
      if (failure_.empty() && versions_.front().state == State::kPruning) {
        failure_ = "a pruning failed with no failure asked for";
      }
    }
    if (!failure_.empty() || versions_.empty()) return;
    Check(versions_.back(), "the end");
    if (!failure_.empty() || remade_) return;
    // Nothing but the newest version is left, each of its nodes counted once, so that its
    // own pruning empties the store.
    Trie last = *Trie::New(versions_.back().root, std::make_shared<Database>(ldb_.get()));
    std::set<common::Hash> nodes;
    auto it = last.NodeIterator({});
    while (it->Next(true)) {
      if (it->Hash() != common::Hash{}) nodes.insert(it->Hash());
    }
    auto disk = ldb_->NewIterator();
    size_t records = 0;
    while (disk->Next()) {
      ++records;
      const common::Hash h = common::BytesToHash(disk->Key());
      if (!nodes.count(h)) {
        failure_ = fmt::format("the end: {:x} of a pruned version is left", h);
        return;
      }
      if (ldb_->CountReference(h).value_or(-1) != 1) {
        failure_ = fmt::format("the end: {:x} is not counted once", h);
        return;
      }
    }
    if (records != nodes.size()) {
      failure_ = "the end: the newest version is not whole on disk";
      return;
    }
    if (auto st = last.Prune(nullptr); !st) {
      failure_ = st.error().message();
      return;
    }
    auto left = ldb_->NewIterator();
    if (left->Next()) failure_ = "the end: records are left after the last pruning";
  }

  std::unique_ptr<backend::LDBDatabase> ldb_;
  std::unique_ptr<FailingDisk> failing_;
  std::shared_ptr<Database> db_;
  Trie work_;
  Map map_;
  std::vector<Version> versions_;
  uint32_t serial_ = 0;
  bool remade_ = false;
  bool deletes_ = true;
  std::span<const uint8_t> ops_;
  size_t pos_ = 0;
  std::string failure_;
};

}  // namespace corvex::trie::testutil
