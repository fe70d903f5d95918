// BlockHeader: its RLP form with the height-selected aggregates, the hash and its cache,
// the sign bytes, the checks and the text form.
#include <fmt/format.h>

#include "chain/core/block.h"
#include "chain/crypto/keys/keccak.h"
#include "chain/crypto/sha3/sha3.h"

namespace corvex::core {

namespace {

// Feeds an encoding straight into the sponge, so hashing a header makes no copy of it.
class KeccakWriter final : public rlp::Writer {
 public:
  Status Write(std::span<const uint8_t> b) override {
    state_.Write(b);
    return {};
  }
  common::Hash Sum() {
    common::Hash h{};
    state_.Read(std::span<uint8_t>(h.data(), h.size()));
    return h;
  }

 private:
  crypto::KeccakState state_ = crypto::NewKeccak256();
};

// Item 13 or 14: the empty list means no aggregate; anything else must be a whole one.
template <class T>
Status DecodeAggregate(rlp::Stream& s, std::shared_ptr<T>& out) {
  auto k = s.Kind();
  if (!k) return Fail(k.error());
  if (k->kind == rlp::Kind::List && k->size == 0) {
    if (auto r = s.List(); !r) return Fail(r.error());
    return s.ListEnd();
  }
  auto v = std::make_shared<T>();
  if (auto st = s.Decode(v.get()); !st) return st;
  out = std::move(v);
  return {};
}

}  // namespace

Status BlockHeader::EncodeTo(rlp::EncBuf& b, bool omitSignature) const {
  size_t list = b.List();
  Status st;
  auto put = [&](const auto& v) {
    if (st) st = rlp::Encode(b, v);
  };
  put(ChainID);
  put(Epoch);
  put(Height);
  put(Parent);
  put(HCC);
  put(TxHash);
  put(ReceiptHash);
  put(Bloom);
  put(StateHash);
  put(Timestamp);
  put(Proposer);
  if (omitSignature) {
    b.AppendByte(0x80);
  } else {
    put(Signature);
  }
  // An absent aggregate is written as the empty list, so the item count follows the
  // height alone.
  if (Height >= forks_->headerSentrixVotes) put(SentrixVotes);
  if (Height >= forks_->headerOstrelVotes) put(OstrelVotes);
  b.ListEnd(list);
  return st;
}

Status BlockHeader::EncodeRLP(rlp::Writer& w) const {
  if (rlp::EncBuf* eb = w.AsEncBuf()) return EncodeTo(*eb, false);
  rlp::EncBuf buf;
  if (auto st = EncodeTo(buf, false); !st) return st;
  return buf.ToWriter(w);
}

Status BlockHeader::DecodeRLP(rlp::Stream& s) {
  if (auto r = s.List(); !r) return Fail(r.error());
  // The references are replaced, never decoded into: another header may share them.
  HCC = CommitCertificate{};
  SentrixVotes.reset();
  OstrelVotes.reset();
  Timestamp.reset();
  Signature.reset();
  Status st;
  auto get = [&](auto* v) {
    if (st) st = s.Decode(v);
  };
  get(&ChainID);
  get(&Epoch);
  get(&Height);
  get(&Parent);
  get(&HCC);
  get(&TxHash);
  get(&ReceiptHash);
  get(&Bloom);
  get(&StateHash);
  get(&Timestamp);
  get(&Proposer);
  get(&Signature);
  if (!st) return st;
  if (Height >= forks_->headerSentrixVotes) {
    if (auto e = DecodeAggregate(s, SentrixVotes); !e) return e;
  }
  if (Height >= forks_->headerOstrelVotes) {
    if (auto e = DecodeAggregate(s, OstrelVotes); !e) return e;
  }
  return s.ListEnd();
}

common::Hash BlockHeader::CalculateHash() const {
  KeccakWriter w;
  // A header that cannot be encoded hashes as no bytes; the encoder wrote nothing then.
  if (auto st = rlp::Encode(w, *this); !st) return KeccakWriter().Sum();
  return w.Sum();
}

common::Hash BlockHeader::Hash() const {
  if (hash_.IsEmpty()) hash_ = CalculateHash();
  return hash_;
}

common::Hash BlockHeader::UpdateHash() {
  hash_ = CalculateHash();
  return hash_;
}

common::Bytes BlockHeader::SignBytes() const {
  // Written with the signature item empty instead of setting the signature aside, so the
  // header is never changed and may be read by other threads meanwhile.
  rlp::EncBuf buf;
  if (auto st = EncodeTo(buf, true); !st) return {};
  return common::Bytes(buf.ToBytes());
}

common::Result BlockHeader::Validate(const std::string& chainID) const {
  using common::Result;
  if (ChainID != chainID) return Result::Errorf("ChainID mismatch");
  if (Parent.IsEmpty()) return Result::Errorf("Parent is empty");
  if (HCC.BlockHash.IsEmpty()) return Result::Errorf("HCC is empty");
  if (!Timestamp) return Result::Errorf("Timestamp is missing");
  if (Proposer.IsEmpty()) return Result::Errorf("Proposer is not specified");
  if (!Signature || Signature->IsEmpty()) return Result::Errorf("Block is not signed");
  if (!Signature->Verify(SignBytes(), Proposer))
    return Result::Errorf("Signature verification failed");
  return common::OK();
}

std::string BlockHeader::String() const {
  return fmt::format(
      "{{ChainID: {}, Epoch: {}, Hash: {}. Parent: {}, HCC: {}, Height: {}, TxHash: {}, "
      "StateHash: {}, Timestamp: {}, Proposer: {}}}",
      ChainID, Epoch, Hash().Hex(), Parent.Hex(), HCC.String(), Height, TxHash.Hex(),
      StateHash.Hex(), Timestamp ? Timestamp->get_str(10) : std::string("<nil>"), Proposer.Hex());
}

}  // namespace corvex::core
