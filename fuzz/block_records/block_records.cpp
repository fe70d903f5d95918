// Block records from peers: arbitrary bytes decoded as a BlockHeader, a Block, an
// ExtendedBlock and a Proposal, and as a header and a block of the relay node's form. Decoding must
// refuse bad bytes with an error and never crash; whatever decodes must encode again, hash, print
// and write its JSON, and its encoding must read back to the same bytes. Where the form is
// canonical (no votes, which the set reorders and de-duplicates, and no aggregate) the encoding
// must equal the input itself.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "chain/core/block.h"
#include "chain/core/json.h"

namespace {

using namespace corvex;

[[noreturn]] void Broken() { __builtin_trap(); }

bool CanonicalVotes(const std::shared_ptr<core::VoteSet>& v) { return !v || v->IsEmpty(); }

// A BLS signature is read from the first bytes of its string, so an aggregate may be
// written shorter than it came.
bool Canonical(const core::BlockHeader& h) {
  return CanonicalVotes(h.HCC.Votes) && !h.SentrixVotes && !h.OstrelVotes;
}
bool Canonical(const core::Block& b) { return !b.BlockHeader || Canonical(*b.BlockHeader); }
bool Canonical(const core::ExtendedBlock& e) { return !e.Block || Canonical(*e.Block); }
bool Canonical(const core::Proposal& p) {
  return (!p.Block || Canonical(*p.Block)) && CanonicalVotes(p.Votes);
}

void Exercise(core::BlockHeader& h) {
  (void)h.Hash();
  (void)h.SignBytes();
  (void)h.Validate("chain");
  (void)h.String();
  (void)core::json::Dump(h.MarshalJSON());
}
void Exercise(core::Block& b) {
  (void)b.Validate("chain");
  (void)b.String();
  (void)core::json::Dump(b.MarshalJSON());
}
void Exercise(core::ExtendedBlock& e) {
  (void)e.ShortString();
  (void)e.String();
  auto j = e.MarshalJSON();
  core::ExtendedBlock back;
  (void)back.UnmarshalJSON(j);
}
void Exercise(core::Proposal& p) { (void)p.String(); }

// proto is the record decoded into: it carries the record fork heights, so the relay
// node's header form is checked through the same steps.
template <class T>
void Check(std::span<const uint8_t> in, const T& proto = T()) {
  T v = proto;
  auto st = rlp::DecodeBytes(in, &v);
  if (!st) {
    if (st.error().message().empty()) Broken();
    return;
  }
  auto enc = rlp::EncodeToBytes(v);
  // A negative number cannot come off the wire, so what decoded always encodes.
  if (!enc) Broken();
  if (Canonical(v) && !std::equal(enc->begin(), enc->end(), in.begin(), in.end())) Broken();
  T again = proto;
  if (!rlp::DecodeBytes(*enc, &again)) Broken();
  auto enc2 = rlp::EncodeToBytes(again);
  if (!enc2 || *enc2 != *enc) Broken();
  Exercise(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  Check<core::BlockHeader>(in);
  Check<core::Block>(in);
  Check<core::ExtendedBlock>(in);
  Check<core::Proposal>(in);
  Check(in, core::BlockHeader(core::RelayRecordForks));
  core::Block relay;
  relay.BlockHeader = std::make_shared<core::BlockHeader>(core::RelayRecordForks);
  Check(in, relay);
  return 0;
}
