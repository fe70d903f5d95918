// The Ethereum-shaped hashes of smart-contract transactions: RLPHash (Keccak-256 of a
// value's RLP, on pooled hasher states), EthTransaction (the signed legacy Ethereum
// transaction a SmartContractTx stands for, whose Hash is its Ethereum hash) and
// EmptyCodeHash.
//
// Thread safety: RLPHash may run on many threads at once; each call holds its own
// hasher from the pool.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <optional>

#include "chain/common/address.h"
#include "chain/common/bytes.h"
#include "chain/common/hash.h"
#include "chain/crypto/sha3/sha3.h"
#include "chain/rlp/rlp.h"

namespace corvex::ledger::types {

// Keccak-256 of empty input.
const common::Hash& EmptyCodeHash();

namespace detail {

// A Keccak-256 state borrowed from the package's pool and given back, reset, when the
// lease ends; it takes the encoder's output as an rlp::Writer.
class PooledHasher final : public rlp::Writer {
 public:
  PooledHasher();
  ~PooledHasher() override;
  PooledHasher(const PooledHasher&) = delete;
  PooledHasher& operator=(const PooledHasher&) = delete;

  Status Write(std::span<const uint8_t> b) override;
  common::Hash Sum() const;

 private:
  crypto::KeccakState* state_;
};

}  // namespace detail

// Keccak-256 of the RLP encoding of v. The encoder's error is ignored: a value that
// cannot be encoded writes nothing, so its hash is that of empty input.
template <typename T>
common::Hash RLPHash(const T& v) {
  detail::PooledHasher h;
  (void)rlp::Encode(h, v);
  return h.Sum();
}

struct EthTransaction {
  uint64_t Nonce = 0;
  mpz_class GasPrice;
  uint64_t Gas = 0;
  std::optional<common::Address> To;  // absent for a contract creation
  mpz_class Value;
  common::Bytes Data;
  mpz_class V, R, S;

  // RLPHash of the record: the hash of a signed legacy Ethereum transaction.
  common::Hash Hash() const;
};
CORVEX_RLP_RECORD(EthTransaction, "types.EthTransaction", Nonce, GasPrice, Gas, (To, "nil"), Value,
                  Data, V, R, S);

}  // namespace corvex::ledger::types
