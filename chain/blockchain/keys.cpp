/*
 * Turns hashes and heights into store keys. Except for the block key, which is the bare hash, each
 * builder hands a text prefix and its raw parts to one joining helper; a height is first packed
 * into a variable-length integer.
 */
#include "chain/blockchain/keys.h"

#include <string_view>

namespace corvex::blockchain {

namespace {

// The separator goes only between parts, so a key with a single part has none.
Key Join(std::string_view prefix, std::initializer_list<std::span<const uint8_t>> parts,
         std::string_view sep = {}) {
  Key k(prefix.begin(), prefix.end());
  bool first = true;
  for (auto p : parts) {
    if (!first) k.insert(k.end(), sep.begin(), sep.end());
    k.insert(k.end(), p.begin(), p.end());
    first = false;
  }
  return k;
}

}  // namespace

// Example: 300 gives AC 02. With the low group first, byte order is not numeric order: 256 (80 02)
// sorts before 129 (81 01), so a key scan does not visit heights in sequence.
std::vector<uint8_t> Uvarint(uint64_t v) {
  std::vector<uint8_t> out;
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
  return out;
}

Key BlockKey(const common::Hash& block) { return Key(block.begin(), block.end()); }

Key BlockByHeightIndexKey(uint64_t height) {
  std::vector<uint8_t> h = Uvarint(height);
  return Join("bh/", {h});
}

Key TxIndexKey(const common::Hash& tx) { return Join("tx/", {tx}); }

// These keys also begin with the legacy prefix "txr/", so a scan on that prefix meets both kinds;
// their lengths differ.
Key TxReceiptKey(const common::Hash& block, const common::Hash& tx) {
  return Join("txr/v2/", {block, tx}, "/");
}

Key LegacyTxReceiptKey(const common::Hash& tx) { return Join("txr/", {tx}); }

Key TxBalanceChangesKey(const common::Hash& block, const common::Hash& tx) {
  return Join("txb/", {block, tx}, "/");
}

Key VoteSetKey(const common::Hash& block) { return Join("vt/", {block}); }

}  // namespace corvex::blockchain
