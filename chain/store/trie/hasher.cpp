#include "chain/store/trie/hasher.h"

#include <mutex>
#include <utility>

#include "chain/metrics/counter.h"
#include "chain/rlp/io.h"
#include "platform/error/fatal.h"

namespace corvex::trie {
namespace {

constexpr size_t kHashLen = 32;
// Room for a full node of 16 hashes and a short value without growing.
constexpr size_t kBufferSize = 550;

metrics::Counter& CacheUnloadCounter() {
  // Made on first use, after the program has read its metrics switch.
  static const std::shared_ptr<metrics::Counter> c =
      metrics::NewRegisteredCounter("trie/cacheunload");
  return *c;
}

struct Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<hasher>> free;
};

Pool& HasherPool() {
  static Pool* p = new Pool();
  return *p;
}

// The pool keeps at most this many idle hashers.
constexpr size_t kMaxPooled = 64;

}  // namespace

hasher::hasher() : sha_(crypto::NewKeccak256()) {
  tmp_.reserve(kBufferSize);
  compact_.reserve(64);
}

std::unique_ptr<hasher> newHasher(uint16_t cachegen, uint16_t cachelimit, LeafCallback onleaf) {
  std::unique_ptr<hasher> h;
  {
    Pool& p = HasherPool();
    std::lock_guard<std::mutex> lock(p.mu);
    if (!p.free.empty()) {
      h = std::move(p.free.back());
      p.free.pop_back();
    }
  }
  if (!h) h = std::make_unique<hasher>();
  h->cachegen = cachegen;
  h->cachelimit = cachelimit;
  h->onleaf = std::move(onleaf);
  return h;
}

void returnHasherToPool(std::unique_ptr<hasher> h) {
  if (!h) return;
  h->onleaf = nullptr;
  Pool& p = HasherPool();
  std::lock_guard<std::mutex> lock(p.mu);
  if (p.free.size() < kMaxPooled) p.free.push_back(std::move(h));
}

common::Hash makeHashNode(std::span<const uint8_t> data) {
  crypto::KeccakState s = crypto::NewKeccak256();
  s.Write(data);
  common::Hash h;
  s.Read(std::span<uint8_t>(h.data(), h.size()));
  return h;
}

void hasher::writeRef(const Ref& r) {
  switch (r.kind) {
    case Ref::kNone:
      enc_.AppendByte(0x80);
      break;
    case Ref::kHash:
      enc_.EncodeString(r.hash);
      break;
    case Ref::kEmbedded:
      (void)enc_.Write(r.embedded());
      break;
  }
}

namespace {

// Feeds what is written straight into a Keccak state, so an encoding that is only hashed
// is never copied into one piece first.
class SpongeWriter final : public rlp::Writer {
 public:
  explicit SpongeWriter(crypto::KeccakState* s) : s_(s) {}
  Status Write(std::span<const uint8_t> b) override {
    s_->Write(b);
    return {};
  }

 private:
  crypto::KeccakState* s_;
};

// A hashed node keeps its hash when it has one (embedded nodes have none) and is clean
// once written to the database.
void MarkHashed(NodeFlag& flags, const Ref& stored, bool written) {
  if (stored.kind == Ref::kHash) {
    flags.hash = stored.hash;
  } else {
    flags.hash.reset();
  }
  if (written) flags.dirty = false;
}

}  // namespace

Ref hasher::store(NodeDatabase* db, bool force, const common::Hash* cached,
                  std::span<const NodePtr> value_children) {
  Ref r;
  if (enc_.Size() < kHashLen && !force) {
    tmp_.clear();
    rlp::VectorWriter w(&tmp_);
    (void)enc_.ToWriter(w);
    r.kind = Ref::kEmbedded;
    r.len = static_cast<uint8_t>(tmp_.size());
    std::copy(tmp_.begin(), tmp_.end(), r.enc.begin());
    return r;
  }
  r.kind = Ref::kHash;
  if (db) {
    // The database is handed the encoding in one piece.
    tmp_.clear();
    rlp::VectorWriter w(&tmp_);
    (void)enc_.ToWriter(w);
    if (cached) {
      r.hash = *cached;
    } else {
      sha_.Reset();
      sha_.Write(tmp_);
      sha_.Read(std::span<uint8_t>(r.hash.data(), r.hash.size()));
    }
    db->insertNode(r.hash, tmp_);
    if (onleaf) {
      for (const NodePtr& c : value_children) {
        if (c && c->kind() == NodeKind::kValue) (void)onleaf(asValue(c)->value, r.hash);
      }
    }
    return r;
  }
  if (cached) {
    r.hash = *cached;
  } else {
    sha_.Reset();
    SpongeWriter w(&sha_);
    (void)enc_.ToWriter(w);
    sha_.Read(std::span<uint8_t>(r.hash.data(), r.hash.size()));
  }
  return r;
}

hasher::Result hasher::hash(const NodePtr& n, NodeDatabase* db, bool force, bool owned) {
  if (!n) return {Ref{}, nullptr};
  auto [cached_hash, dirty] = n->cache();
  if (cached_hash) {
    Ref r;
    r.kind = Ref::kHash;
    r.hash = *cached_hash;
    if (!db) return {r, n};
    if (n->canUnload(cachegen, cachelimit)) {
      CacheUnloadCounter().Inc(1);
      return {r, std::make_shared<HashNode>(r.hash)};
    }
    if (!dirty) return {r, n};
  }

  switch (n->kind()) {
    case NodeKind::kShort: {
      ShortNode* sn = asShort(n);
      const bool value_child = sn->Val && sn->Val->kind() == NodeKind::kValue;
      // Ownership is read before anything else takes a reference to the child.
      const bool child_owned = owned && sn->Val.use_count() == 1;
      Result child;
      if (value_child) {
        child.cached = sn->Val;
      } else {
        child = hash(sn->Val, db, false, child_owned);
      }

      enc_.Reset();
      size_t lh = enc_.List();
      hexToCompactInto(sn->Key, &compact_);
      enc_.EncodeString(compact_);
      if (value_child) {
        enc_.EncodeString(asValue(sn->Val)->value);
      } else {
        writeRef(child.hashed);
      }
      enc_.ListEnd(lh);
      Ref stored = store(db, force, cached_hash, std::span<const NodePtr>(&sn->Val, 1));

      std::shared_ptr<ShortNode> c = owned ? std::static_pointer_cast<ShortNode>(n) : sn->copy();
      c->Val = std::move(child.cached);
      MarkHashed(c->flags, stored, db != nullptr);
      return {stored, std::move(c)};
    }
    case NodeKind::kFull: {
      FullNode* fn = asFull(n);
      std::array<Result, 16> kids;
      for (size_t i = 0; i < 16; ++i) {
        const NodePtr& cld = fn->Children[i];
        if (cld) kids[i] = hash(cld, db, false, owned && cld.use_count() == 1);
      }
      enc_.Reset();
      size_t lh = enc_.List();
      for (size_t i = 0; i < 16; ++i) writeRef(kids[i].hashed);
      if (fn->Children[16]) {
        fn->Children[16]->EncodeRLP(enc_);
      } else {
        enc_.AppendByte(0x80);
      }
      enc_.ListEnd(lh);
      Ref stored = store(db, force, cached_hash, std::span<const NodePtr>(fn->Children.data(), 16));

      std::shared_ptr<FullNode> c = owned ? std::static_pointer_cast<FullNode>(n) : fn->copy();
      for (size_t i = 0; i < 16; ++i) {
        if (c->Children[i] != kids[i].cached) c->Children[i] = std::move(kids[i].cached);
      }
      MarkHashed(c->flags, stored, db != nullptr);
      return {stored, std::move(c)};
    }
    case NodeKind::kHash: {
      Ref r;
      r.kind = Ref::kHash;
      r.hash = asHash(n)->hash;
      return {r, n};
    }
    case NodeKind::kValue: {
      // Only a malformed stored node puts a value where a child belongs; it is encoded
      // as what it is, a string.
      enc_.Reset();
      n->EncodeRLP(enc_);
      return {store(db, force, nullptr, {}), n};
    }
  }
  Fatal("unknown node type");
}

}  // namespace corvex::trie
