#include "chain/ledger/types/tx_wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

#include "chain/ledger/types/constants.h"

namespace corvex::ledger::types {

const Error ErrUnsupportedTxType("Unsupported message type");
const Error ErrUnknownTxType("Unknown TX type");

namespace {

// The records by type code.
using Records = std::tuple<CoinbaseTx, SlashTx, SendTx, ReserveFundTx, ReleaseFundTx,
                           ServicePaymentTx, SplitRuleTx, SmartContractTx, DepositStakeTx,
                           WithdrawStakeTx, DepositStakeTxV2, StakeRewardDistributionTx>;
constexpr size_t kRecordCount = std::tuple_size_v<Records>;

// Calls f(code, record) for the record that tx is exactly; false when it is none.
template <typename F>
bool VisitRecord(const Tx& tx, F&& f) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return (
        (typeid(tx) == typeid(std::tuple_element_t<I, Records>)
             ? (f(static_cast<TxType>(I), static_cast<const std::tuple_element_t<I, Records>&>(tx)),
                true)
             : false) ||
        ...);
  }
  (std::make_index_sequence<kRecordCount>{});
}

template <size_t I>
Expected<std::shared_ptr<Tx>> DecodeBody(rlp::Stream& s) {
  auto tx = std::make_shared<std::tuple_element_t<I, Records>>();
  if (Status st = s.Decode(tx.get()); !st) return Fail(st.error());
  return std::shared_ptr<Tx>(std::move(tx));
}

Expected<std::shared_ptr<Tx>> DecodeByCode(TxType code, rlp::Stream& s) {
  using Decoder = Expected<std::shared_ptr<Tx>> (*)(rlp::Stream&);
  static constexpr auto kDecoders = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<Decoder, kRecordCount>{&DecodeBody<I>...};
  }
  (std::make_index_sequence<kRecordCount>{});
  if (code >= kRecordCount)
    return Fail(Error::OfKind(ErrUnknownTxType, fmt::format("Unknown TX type: {}", code)));
  return kDecoders[code](s);
}

}  // namespace

std::optional<TxType> TxTypeOf(const Tx& tx) {
  std::optional<TxType> out;
  VisitRecord(tx, [&](TxType code, const auto&) { out = code; });
  return out;
}

Expected<common::Bytes> TxToBytes(const Tx& tx) {
  Expected<common::Bytes> out = Fail(ErrUnsupportedTxType);
  VisitRecord(tx, [&](TxType code, const auto& record) { out = EncodeTxWire(code, record); });
  return out;
}

Expected<common::Bytes> TxToBytes(const Tx* tx) {
  if (tx == nullptr) return Fail(ErrUnsupportedTxType);
  return TxToBytes(*tx);
}

Expected<std::shared_ptr<Tx>> TxFromBytes(std::span<const uint8_t> bytes) {
  rlp::BytesReader r(bytes);
  // In memory, a length beyond the input fails as one beyond the limit does; bounding
  // the stream by both keeps a short input from making room for a long declared item.
  rlp::Stream s(&r, std::min<uint64_t>(maxTxSize, bytes.size()));
  TxType code = 0;
  if (Status st = s.Decode(&code); !st) return Fail(st.error());
  return DecodeByCode(code, s);
}

}  // namespace corvex::ledger::types
