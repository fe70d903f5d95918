#include "chain/store/trie/hasher.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "chain/rlp/io.h"
#include "chain/store/trie/trie_metrics.h"
#include "platform/error/fatal.h"

namespace corvex::trie {
namespace {

constexpr size_t kHashLen = 32;
// Room for a full node of 16 hashes and a short value without growing.
constexpr size_t kBufferSize = 550;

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

// The direct encoders: a node's RLP form written without the general encoder, to be
// hashed (or embedded in its parent) and, with a database, stored. Everything but a value
// goes into a buffer on the stack; without a database a value is fed to the sponge where
// it lies, with one the encoding is put together in one piece for the database. The bytes
// are those EncodeRLP gives; the hasher's tests hold the two to it.

// Room for a list header, 16 hash references and slot 16's string header.
constexpr size_t kHeadRoom = 9;
constexpr size_t kDirectMax = kHeadRoom + 16 * 33 + 9;
// Keys whose compact form is longer go the general way.
constexpr size_t kDirectKeyMax = 64;

// Appends the header of a string of `size` bytes whose first byte is `first` (used only
// when size is 1): a single byte below 0x80 is its own encoding and has none.
size_t PutStringHead(uint8_t* out, size_t size, uint8_t first) {
  if (size == 1 && first <= 0x7f) return 0;
  return rlp::detail::puthead(out, 0x80, 0xb7, size);
}

size_t PutRef(uint8_t* out, const Ref& r) {
  switch (r.kind) {
    case Ref::kNone:
      out[0] = 0x80;
      return 1;
    case Ref::kHash:
      out[0] = 0x80 + kHashLen;
      std::copy(r.hash.begin(), r.hash.end(), out + 1);
      return 1 + kHashLen;
    case Ref::kEmbedded:
      std::copy(r.enc.begin(), r.enc.begin() + r.len, out);
      return r.len;
  }
  return 0;
}

}  // namespace

Ref hasher::finishDirect(uint8_t* buf, size_t end, std::span<const uint8_t> tail, bool force,
                         const StoreTo& to) {
  // buf[kHeadRoom, end) followed by tail is the payload; its list header goes in front.
  size_t payload = end - kHeadRoom + tail.size();
  uint8_t head[9];
  size_t hl = rlp::detail::puthead(head, 0xc0, 0xf7, payload);
  size_t begin = kHeadRoom - hl;
  std::copy(head, head + hl, buf + begin);
  Ref r;
  if (hl + payload < kHashLen && !force) {
    r.kind = Ref::kEmbedded;
    std::copy(buf + begin, buf + end, r.enc.begin());
    std::copy(tail.begin(), tail.end(), r.enc.begin() + (end - begin));
    r.len = static_cast<uint8_t>(hl + payload);
    return r;
  }
  if (to.db) {
    // The database is handed the encoding in one piece.
    tmp_.assign(buf + begin, buf + end);
    tmp_.insert(tmp_.end(), tail.begin(), tail.end());
    return storeEncoding(to);
  }
  r.kind = Ref::kHash;
  sha_.Reset();
  sha_.Write(std::span<const uint8_t>(buf + begin, end - begin));
  if (!tail.empty()) sha_.Write(tail);
  sha_.Read(std::span<uint8_t>(r.hash.data(), r.hash.size()));
  return r;
}

bool hasher::encodeShortDirect(const ShortNode& sn, const Ref* child, bool force, const StoreTo& to,
                               Ref* out) {
  hexToCompactInto(sn.Key, &compact_);
  if (compact_.size() > kDirectKeyMax) return false;
  uint8_t buf[kHeadRoom + 9 + kDirectKeyMax + 33 + 9];
  size_t pos = kHeadRoom;
  pos += PutStringHead(buf + pos, compact_.size(), compact_[0]);
  pos = std::copy(compact_.begin(), compact_.end(), buf + pos) - buf;
  std::span<const uint8_t> tail;
  if (child) {
    pos += PutRef(buf + pos, *child);
  } else {
    const std::vector<uint8_t>& v = asValue(sn.Val)->value;
    if (v.empty()) {
      buf[pos++] = 0x80;
    } else {
      pos += PutStringHead(buf + pos, v.size(), v[0]);
      tail = v;
    }
  }
  *out = finishDirect(buf, pos, tail, force, to);
  return true;
}

bool hasher::encodeFullDirect(const FullNode& fn, const std::array<Result, 16>& kids, bool force,
                              const StoreTo& to, Ref* out) {
  const NodePtr& slot16 = fn.Children[16];
  if (slot16 && slot16->kind() != NodeKind::kValue) return false;
  uint8_t buf[kDirectMax];
  size_t pos = kHeadRoom;
  for (size_t i = 0; i < 16; ++i) pos += PutRef(buf + pos, kids[i].hashed);
  std::span<const uint8_t> tail;
  if (!slot16 || asValue(slot16)->value.empty()) {
    buf[pos++] = 0x80;
  } else {
    const std::vector<uint8_t>& v = asValue(slot16)->value;
    pos += PutStringHead(buf + pos, v.size(), v[0]);
    tail = v;
  }
  *out = finishDirect(buf, pos, tail, force, to);
  return true;
}

Ref hasher::store(bool force, const StoreTo& to) {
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
  if (to.db) {
    // The database is handed the encoding in one piece.
    tmp_.clear();
    rlp::VectorWriter w(&tmp_);
    (void)enc_.ToWriter(w);
    return storeEncoding(to);
  }
  r.kind = Ref::kHash;
  if (to.cached) {
    r.hash = *to.cached;
  } else {
    sha_.Reset();
    SpongeWriter w(&sha_);
    (void)enc_.ToWriter(w);
    sha_.Read(std::span<uint8_t>(r.hash.data(), r.hash.size()));
  }
  return r;
}

Ref hasher::storeEncoding(const StoreTo& to) {
  Ref r;
  r.kind = Ref::kHash;
  if (to.cached) {
    r.hash = *to.cached;
  } else {
    sha_.Reset();
    sha_.Write(tmp_);
    sha_.Read(std::span<uint8_t>(r.hash.data(), r.hash.size()));
  }
  // One child that is a value: a leaf, whose value node the database may keep as it is.
  const std::span<const NodePtr> values = to.value_children;
  if (values.size() == 1 && values[0] && values[0]->kind() == NodeKind::kValue) {
    to.db->insertLeaf(r.hash, tmp_, values[0]);
  } else {
    to.db->insertNode(r.hash, tmp_);
  }
  if (onleaf) {
    for (const NodePtr& c : values) {
      if (c && c->kind() == NodeKind::kValue) (void)onleaf(asValue(c)->value, r.hash);
    }
  }
  return r;
}

std::vector<uint8_t> hasher::encodeCollapsed(const NodePtr& n) {
  // The children first: hashing them reuses the encoding buffer.
  std::array<Ref, 17> refs;
  std::span<const NodePtr> kids;
  const NodePtr* value = nullptr;
  if (n->kind() == NodeKind::kShort) {
    const NodePtr& val = asShort(n)->Val;
    if (val && val->kind() == NodeKind::kValue) {
      value = &val;
    } else {
      refs[0] = hash(val, nullptr, false, false).hashed;
    }
  } else if (n->kind() == NodeKind::kFull) {
    kids = std::span<const NodePtr>(asFull(n)->Children.data(), 16);
    for (size_t i = 0; i < 16; ++i) refs[i] = hash(kids[i], nullptr, false, false).hashed;
    value = &asFull(n)->Children[16];
  } else {
    Fatal(fmt::format("{}: invalid node: {}", n->TypeName(), n->String()));
  }
  enc_.Reset();
  size_t lh = enc_.List();
  if (n->kind() == NodeKind::kShort) {
    hexToCompactInto(asShort(n)->Key, &compact_);
    enc_.EncodeString(compact_);
    if (value) {
      (*value)->EncodeRLP(enc_);
    } else {
      writeRef(refs[0]);
    }
  } else {
    for (size_t i = 0; i < 16; ++i) writeRef(refs[i]);
    if (*value) {
      (*value)->EncodeRLP(enc_);
    } else {
      enc_.AppendByte(0x80);
    }
  }
  enc_.ListEnd(lh);
  return enc_.ToBytes();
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
      Metrics().cacheUnload->Inc(1);
      return {r, MakeNode<HashNode>(r.hash)};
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

      Ref stored;
      const StoreTo to{db, cached_hash, std::span<const NodePtr>(&sn->Val, 1)};
      if (!encodeShortDirect(*sn, value_child ? nullptr : &child.hashed, force, to, &stored)) {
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
        stored = store(force, to);
      }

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
      Ref stored;
      const StoreTo to{db, cached_hash, std::span<const NodePtr>(fn->Children.data(), 16)};
      if (!encodeFullDirect(*fn, kids, force, to, &stored)) {
        enc_.Reset();
        size_t lh = enc_.List();
        for (size_t i = 0; i < 16; ++i) writeRef(kids[i].hashed);
        if (fn->Children[16]) {
          fn->Children[16]->EncodeRLP(enc_);
        } else {
          enc_.AppendByte(0x80);
        }
        enc_.ListEnd(lh);
        stored = store(force, to);
      }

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
      return {store(force, StoreTo{db, nullptr, {}}), n};
    }
    case NodeKind::kRaw:
    case NodeKind::kRawShort:
    case NodeKind::kRawFull:
      break;  // the node database's forms never belong to a live trie
  }
  Fatal("unknown node type");
}

}  // namespace corvex::trie
