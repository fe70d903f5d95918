/*
 * Joins the RLP of the chain ID to a record's wire form and encodes the result as the payload of
 * an otherwise zero Ethereum-shaped transaction.
 */
#include "chain/ledger/types/sign_bytes.h"

#include <fmt/format.h>

#include <string>

#include "chain/ledger/types/logger.h"

namespace corvex::ledger::types {

common::Bytes EncodeToSignBytes(std::string_view chainID, std::span<const uint8_t> wire) {
  auto prefix = rlp::EncodeToBytes(std::string(chainID));
  if (!prefix)
    Logger().Panic(fmt::format("Failed to encode {}: {}", chainID, prefix.error().message()));
  EthereumTxWrapper w;
  // The address must be set, even to zero: an unset Recipient encodes as an empty string and
  // changes the signed bytes.
  w.Recipient = common::Address();
  w.Payload.reserve(prefix->size() + wire.size());
  w.Payload.assign(prefix->begin(), prefix->end());
  w.Payload.insert(w.Payload.end(), wire.begin(), wire.end());
  auto out = rlp::EncodeToBytes(w);
  if (!out)
    Logger().Panic(
        fmt::format("Failed to encode the sign bytes wrapper: {}", out.error().message()));
  return common::Bytes(std::move(*out));
}

}  // namespace corvex::ledger::types
