#include "chain/store/trie/node_decode.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "chain/rlp/errors.h"
#include "chain/rlp/raw.h"
#include "chain/store/trie/errors.h"
#include "platform/error/fatal.h"

namespace corvex::trie {
namespace {

constexpr size_t kHashLen = 32;

// An error on its way out of the recursion, with the labels of the nodes it passed
// through (innermost first). With no labels it is the plain error `what`.
struct Failure {
  Error what;
  std::vector<std::string> stack;

  explicit operator bool() const { return bool(what); }
};

Failure wrapError(Failure f, std::string label) {
  if (f) f.stack.push_back(std::move(label));
  return f;
}

Error ToError(const Failure& f) {
  if (f.stack.empty()) return f.what;
  std::string path;
  for (size_t i = 0; i < f.stack.size(); ++i) {
    if (i > 0) path += "<-";
    path += f.stack[i];
  }
  return Error::OfKind(kErrDecode, fmt::format("{} (decode path: {})", f.what.message(), path),
                       f.what);
}

NodeFlag CleanFlag(const common::Hash* hash, uint16_t cachegen) {
  NodeFlag f;
  if (hash) f.hash = *hash;
  f.gen = cachegen;
  return f;
}

NodePtr decodeNodeImpl(const common::Hash* hash, std::span<const uint8_t> buf, uint16_t cachegen,
                       Failure* fail);

// One child reference at the start of buf: an embedded node (a list shorter than 32
// bytes), nothing (the empty string) or a hash (a 32-byte string). *rest gets what
// follows it.
NodePtr decodeRef(std::span<const uint8_t> buf, uint16_t cachegen, std::span<const uint8_t>* rest,
                  Failure* fail) {
  auto split = rlp::Split(buf);
  if (!split) {
    *rest = buf;
    *fail = {split.error(), {}};
    return nullptr;
  }
  *rest = split->rest;
  if (split->kind == rlp::Kind::List) {
    // Embedded nodes are only those whose whole encoding is under the hash size; a larger
    // one would have been stored by its hash.
    size_t size = buf.size() - split->rest.size();
    if (size > kHashLen - 1) {
      *fail = {Error(fmt::format("oversized embedded node (size is {} bytes, want size < {})", size,
                                 kHashLen)),
               {}};
      return nullptr;
    }
    return decodeNodeImpl(nullptr, buf, cachegen, fail);
  }
  if (split->kind == rlp::Kind::String && split->content.empty()) return nullptr;
  if (split->kind == rlp::Kind::String && split->content.size() == kHashLen) {
    common::Hash h;
    std::copy(split->content.begin(), split->content.end(), h.begin());
    return MakeNode<HashNode>(h);
  }
  *fail = {Error(fmt::format("invalid RLP string size {} (want 0 or 32)", split->content.size())),
           {}};
  return nullptr;
}

NodePtr decodeShort(const common::Hash* hash, std::span<const uint8_t> elems, uint16_t cachegen,
                    Failure* fail) {
  auto kbuf = rlp::SplitString(elems);
  if (!kbuf) {
    *fail = {kbuf.error(), {}};
    return nullptr;
  }
  // An empty compact key lacks even the flag nibble that says leaf or extension.
  if (kbuf->content.empty()) {
    *fail = {Error("empty compact key"), {}};
    return nullptr;
  }
  Nibbles key = compactToHex(kbuf->content);
  if (hasTerm(key)) {
    auto val = rlp::SplitString(kbuf->rest);
    if (!val) {
      *fail = {
          Error::Wrap(val.error(), fmt::format("invalid value node: {}", val.error().message())),
          {}};
      return nullptr;
    }
    auto v =
        MakeNode<ValueNode>(std::vector<uint8_t>(val->content.begin(), val->content.end()));
    return MakeNode<ShortNode>(std::move(key), std::move(v), CleanFlag(hash, cachegen));
  }
  std::span<const uint8_t> rest;
  NodePtr r = decodeRef(kbuf->rest, cachegen, &rest, fail);
  if (*fail) {
    *fail = wrapError(std::move(*fail), "val");
    return nullptr;
  }
  return MakeNode<ShortNode>(std::move(key), std::move(r), CleanFlag(hash, cachegen));
}

NodePtr decodeFull(const common::Hash* hash, std::span<const uint8_t> elems, uint16_t cachegen,
                   Failure* fail) {
  auto n = MakeNode<FullNode>(CleanFlag(hash, cachegen));
  for (size_t i = 0; i < 16; ++i) {
    std::span<const uint8_t> rest;
    NodePtr cld = decodeRef(elems, cachegen, &rest, fail);
    if (*fail) {
      *fail = wrapError(std::move(*fail), fmt::format("[{}]", i));
      return n;
    }
    n->Children[i] = std::move(cld);
    elems = rest;
  }
  auto val = rlp::SplitString(elems);
  if (!val) {
    *fail = {val.error(), {}};
    return n;
  }
  if (!val->content.empty()) {
    n->Children[16] =
        MakeNode<ValueNode>(std::vector<uint8_t>(val->content.begin(), val->content.end()));
  }
  return n;
}

NodePtr decodeNodeImpl(const common::Hash* hash, std::span<const uint8_t> buf, uint16_t cachegen,
                       Failure* fail) {
  if (buf.empty()) {
    *fail = {rlp::ErrUnexpectedEOF, {}};
    return nullptr;
  }
  auto list = rlp::SplitList(buf);
  if (!list) {
    *fail = {Error::Wrap(list.error(), fmt::format("decode error: {}", list.error().message())),
             {}};
    return nullptr;
  }
  // A list whose items do not parse counts as holding none.
  auto count = rlp::CountValues(list->content);
  size_t c = count ? *count : 0;
  switch (c) {
    case 2: {
      NodePtr n = decodeShort(hash, list->content, cachegen, fail);
      if (*fail) *fail = wrapError(std::move(*fail), "short");
      return n;
    }
    case 17: {
      NodePtr n = decodeFull(hash, list->content, cachegen, fail);
      if (*fail) *fail = wrapError(std::move(*fail), "full");
      return n;
    }
    default:
      *fail = {Error(fmt::format("invalid number of list elements: {}", c)), {}};
      return nullptr;
  }
}

}  // namespace

Expected<NodePtr> decodeNode(const common::Hash* hash, std::span<const uint8_t> buf,
                             uint16_t cachegen) {
  Failure fail;
  NodePtr n = decodeNodeImpl(hash, buf, cachegen, &fail);
  if (fail) return Fail(ToError(fail));
  return n;
}

NodePtr mustDecodeNode(const common::Hash* hash, std::span<const uint8_t> buf, uint16_t cachegen) {
  auto n = decodeNode(hash, buf, cachegen);
  if (!n) {
    Fatal(fmt::format("node {}: {}", hash ? fmt::format("{:x}", *hash) : "", n.error().message()));
  }
  return *n;
}

}  // namespace corvex::trie
