// Proofs from outside: VerifyProof must refuse every malformed or inconsistent record
// set with an error and never stop the process.
//
// Input: one byte n, then n bytes of key (fewer if the input ends), then RLP items one
// after another, each a record of the proof stored under its Keccak-256 hash. The first
// record's hash is the root; a last item that does not parse is kept whole as one more
// record.
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "chain/rlp/raw.h"
#include "chain/store/trie/hasher.h"
#include "chain/store/trie/proof.h"

namespace {

using Bytes = std::vector<uint8_t>;

class Records final : public corvex::trie::DatabaseReader {
 public:
  corvex::Expected<Bytes> Get(corvex::database::Key key) override {
    auto it = map.find(Bytes(key.begin(), key.end()));
    if (it == map.end()) return corvex::Fail(corvex::store::ErrKeyNotFound);
    return it->second;
  }
  corvex::Expected<bool> Has(corvex::database::Key key) override {
    return map.count(Bytes(key.begin(), key.end())) > 0;
  }
  std::map<Bytes, Bytes> map;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data, size);
  size_t n = std::min<size_t>(in[0], size - 1);
  std::span<const uint8_t> key = in.subspan(1, n), rest = in.subspan(1 + n);
  Records proof;
  corvex::common::Hash root{};
  bool first = true;
  while (!rest.empty()) {
    auto item = corvex::rlp::Split(rest);
    std::span<const uint8_t> rec = item ? rest.first(rest.size() - item->rest.size()) : rest;
    corvex::common::Hash h = corvex::trie::makeHashNode(rec);
    if (first) root = h;
    first = false;
    proof.map[h.Bytes()] = Bytes(rec.begin(), rec.end());
    rest = item ? item->rest : std::span<const uint8_t>();
  }
  auto got = corvex::trie::VerifyProof(root, key, proof);
  if (!got && got.error().message().empty()) __builtin_trap();
  return 0;
}
