// The staking operations behind precompiles 0xcc to 0xcf: stake Corvex to a Sentrix
// candidate or Zolt to an Ostrel node, and withdraw either, after a check of the BLS
// summary that names the node. Each answers true when it changed the state, and false,
// with no change at all, when a rule refuses it; the precompile turns false into
// ErrInvalidStakeOperation.
//
// BLS summary (229 bytes as the precompiles pass it; 261 is also read):
//   holder address     20 bytes   (0-19)
//   BLS public key     48 bytes   (20-67), the key's compressed form
//   proof of possession 96 bytes  (68-163), a compressed BLS signature of the key
//   holder signature   the rest   (164-), R || S || V over the proof's 96 bytes: 65 bytes
//                                 in a 229-byte summary, 97 in a 261-byte one
//
// Unlike the rest of the machine these work on the chain state's store view and its pools,
// not only through StateDB: the StateDB must also be a StakingState. Balances are tested
// and taken through StateDB; the pools are read from and written to the store view, so a
// failed frame's snapshot undoes both. Broken stored state is no refusal: the pools log it
// at the panic level, and the log::PanicError they throw passes through these operations
// and the machine (which restores its own frame state on the way) to end the state
// transition.
//
// Thread safety: none beyond the state's: they run on the frame's thread.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "chain/common/address.h"
#include "chain/crypto/bls/bls.h"
#include "chain/crypto/keys/keys.h"
#include "chain/ledger/state/store_view.h"

namespace corvex::vm {

class StateDB;

// What the staking operations need of a StateDB beyond its 30 operations: the chain
// state's store view at the height being applied. A StateDB that is not also a
// StakingState has no staking pools, and every staking operation refuses it.
class StakingState {
 public:
  virtual ~StakingState() = default;
  // The view lives as long as the state.
  virtual ledger::state::StoreView& StakingStoreView() = 0;
};

inline constexpr size_t kBLSSummarySize = 229;
inline constexpr size_t kLongBLSSummarySize = 261;

struct BLSSummary {
  common::Address holderAddress;
  crypto::bls::PublicKey blsPubkey;
  crypto::bls::Signature blsPop;
  crypto::Signature holderSig;  // the bytes as they are, not decoded
};

// The summary's fields; nothing when it is neither 229 nor 261 bytes or when the key or
// the proof does not decode.
std::optional<BLSSummary> parseBLSSummary(std::span<const uint8_t> summary);

// Whether the holder signature is the holder's over the proof's 96 bytes and the proof is
// a proof of possession of the key. False for an absent or empty key, proof or signature.
bool checkBlsSummary(const crypto::bls::PublicKey* blsPubkey, const crypto::bls::Signature* blsPop,
                     const crypto::Signature* holderSig, const common::Address& holderAddress);

// Stakes amount of sender's Corvex to the Sentrix candidate the summary names. A new
// candidate needs a summary that checks; one already in the pool takes any summary that
// parses.
bool StakeToSentrix(StateDB& state, const common::Address& sender,
                    std::span<const uint8_t> sentrixSummary, const mpz_class& amount);
// Marks address's stake behind the Sentrix candidate sentrixAddr withdrawn; the pool pays
// it back at its return height, so no balance changes here.
bool UnstakeFromSentrix(StateDB& state, const common::Address& address,
                        const common::Address& sentrixAddr);
// Stakes amount of sender's Zolt to the Ostrel node the summary names; a new node needs a
// summary that checks.
bool StakeToOstrel(StateDB& state, const common::Address& sender, std::span<const uint8_t> summary,
                   const mpz_class& amount);
// Withdraws address's stake behind the Ostrel node ostrelAddr and adds it to the list of
// stakes to return at its return height.
bool UnstakeFromOstrel(StateDB& state, const common::Address& address,
                       const common::Address& ostrelAddr);

}  // namespace corvex::vm
