// Sign bytes: what the signer of a transaction signs. They are shaped as a legacy
// Ethereum transaction, so that Ethereum tools can sign them:
//
//   RLP [0, 0, 0, <20 zero bytes>, 0, payload]
//     = list header, 80 80 80, 94 and twenty 00, 80, string header, payload
//   payload = RLP(chain ID as a string) || wire form of the record with the signer's
//             signature absent
//
// For "mainnet" the payload begins 87 "mainnet". A record that cannot be encoded (a
// negative amount) gives a payload of the chain ID alone.
//
// Thread safety: pure functions.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "chain/common/address.h"
#include "chain/common/bytes.h"
#include "chain/rlp/rlp.h"

namespace corvex::ledger::types {

// The Ethereum-shaped record that carries sign bytes; nothing else uses it.
struct EthereumTxWrapper {
  uint64_t AccountNonce = 0;
  mpz_class Price;
  uint64_t GasLimit = 0;
  std::optional<common::Address> Recipient;
  mpz_class Amount;
  common::Bytes Payload;
};
CORVEX_RLP_RECORD(EthereumTxWrapper, "types.EthereumTxWrapper", AccountNonce, Price, GasLimit,
                  (Recipient, "nil"), Amount, Payload);

// The sign bytes of a record whose wire form (signature already left out) is wire; an
// empty wire stands for a record that could not be encoded. A failure to encode the
// chain ID or the wrapper is logged at the panic level.
common::Bytes EncodeToSignBytes(std::string_view chainID, std::span<const uint8_t> wire);

}  // namespace corvex::ledger::types
