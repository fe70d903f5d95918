// Arbitrary bytes into the RLP decoders: a nested record with every kind of field, an
// interface value, raw values, a stream walk and the raw splitting functions. Nothing
// may crash or leak; canonical input decoded into an interface value encodes back to
// itself, and a record's encoding is stable after one round.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chain/rlp/rlp.h"

namespace fz {
using namespace corvex::rlp;

struct Inner {
  uint64_t A;
  std::vector<uint8_t> B;
  std::optional<mpz_class> C;
};
CORVEX_RLP_RECORD(Inner, "fuzz.Inner", A, B, C);

struct Rec {
  uint8_t U8;
  uint16_t U16;
  uint32_t U32;
  bool Flag;
  std::string S;
  std::array<uint8_t, 20> Addr;
  std::vector<Inner> Inners;
  std::unique_ptr<Rec> Next;
  Any X;
  std::array<uint64_t, 2> Pair;
  mpz_class Big;
  RawValue Raw;
  std::vector<uint64_t> Rest;
};
CORVEX_RLP_RECORD(Rec, "fuzz.Rec", U8, U16, U32, Flag, S, Addr, Inners, (Next, "nil"), X, Pair,
                  Big, Raw, (Rest, "tail"));

void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace fz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fz;
  std::span<const uint8_t> in(data, size);

  Any v;
  if (DecodeBytes(in, &v)) {
    auto enc = EncodeToBytes(v);
    Check(enc && enc->size() == size && std::memcmp(enc->data(), data, size) == 0);
    auto n = CountValues(in);
    Check(n && *n == 1);
  }

  Rec r{};
  if (DecodeBytes(in, &r)) {
    auto e1 = EncodeToBytes(r);
    Check(bool(e1));
    Rec r2{};
    Check(bool(DecodeBytes(*e1, &r2)));
    auto e2 = EncodeToBytes(r2);
    Check(e2 && *e2 == *e1);
  }

  // Item by item on a limited stream, as a connection reads.
  BytesReader br(in);
  Stream s(&br, size / 2 + 1);
  for (int i = 0; i < 64; i++) {
    auto k = s.Kind();
    if (!k) break;
    if (k->kind == Kind::List) {
      if (!s.List()) break;
    } else if (!s.Raw()) {
      break;
    }
    if (i % 3 == 2) (void)s.ListEnd();
  }

  std::span<const uint8_t> rest = in;
  while (!rest.empty()) {
    auto p = Split(rest);
    if (!p) break;
    if (p->kind == Kind::List) (void)CountValues(p->content);
    rest = p->rest;
  }
  return 0;
}
