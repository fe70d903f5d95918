// The wire form of a transaction, as blocks, the mempool and the chain RPC carry it:
// the RLP of the type code (an unsigned integer: code 0 is the byte 80, codes 1 to 11
// the bytes 01 to 0b), immediately followed by the RLP list of the record's fields. No
// outer list wraps the two.
//
//   TxToBytes(SendTx{...})   -> 02 <list of Fee, Inputs, Outputs>
//   TxFromBytes(bytes)       -> the record of the code, bytes after the body ignored
//
// A transaction is identified by the Keccak-256 of its wire form.
//
// Thread safety: pure functions over values the caller owns.
#pragma once

#include <memory>
#include <span>
#include <typeinfo>

#include "chain/common/bytes.h"
#include "chain/ledger/types/tx.h"
#include "chain/rlp/rlp.h"
#include "platform/error/error.h"

namespace corvex::ledger::types {

extern const Error ErrUnsupportedTxType;  // "Unsupported message type"
// The kind of "Unknown TX type: <code>".
extern const Error ErrUnknownTxType;

// The type code of one of the twelve records, or nothing for any other Tx.
std::optional<TxType> TxTypeOf(const Tx& tx);

// The wire form. A value that is none of the twelve records (or null) fails with
// ErrUnsupportedTxType; a negative amount with the encoder's error.
Expected<common::Bytes> TxToBytes(const Tx& tx);
Expected<common::Bytes> TxToBytes(const Tx* tx);

// The record of a wire form, read with an input limit of maxTxSize bytes: the stream's
// errors for the type code and the body, or "Unknown TX type: <code>".
Expected<std::shared_ptr<Tx>> TxFromBytes(std::span<const uint8_t> bytes);

// The wire form of body under code, for records whose code is known to the caller (an
// older variant of a record keeps its code and changes its body).
template <typename T>
Expected<common::Bytes> EncodeTxWire(TxType code, const T& body) {
  auto head = rlp::EncodeToBytes(code);
  if (!head) return Fail(head.error());
  auto rest = rlp::EncodeToBytes(body);
  if (!rest) return Fail(rest.error());
  common::Bytes out(std::move(*head));
  out.insert(out.end(), rest->begin(), rest->end());
  return out;
}

}  // namespace corvex::ledger::types
