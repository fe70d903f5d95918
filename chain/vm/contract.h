// Contract: the record of one call frame of the machine: the code being run, the gas
// left, who called, on whose account the frame works, and the two amounts that came with
// the call (Zolt, the gas token, as value; Corvex as corvexValue). It also decides which
// jump destinations are valid, through a bitmap of the code's PUSH data that every frame
// of one call tree shares.
//
// ContractRef is anything with an address that a frame can be called by or work on;
// AccountRef is a plain address standing for an account.
//
// Lifetimes: the caller and the object passed to NewContract must outlive the contract.
// Thread safety: a contract and its call tree's analysis cache are used by one thread at a
// time, the one that runs the frames.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "chain/common/address.h"
#include "chain/common/hash.h"
#include "chain/vm/opcodes.h"
#include "chain/vm/word.h"

namespace corvex::vm {

class ContractRef {
 public:
  virtual ~ContractRef() = default;
  virtual common::Address Address() const = 0;
};

class AccountRef final : public ContractRef {
 public:
  explicit AccountRef(const common::Address& a) : address_(a) {}
  common::Address Address() const override { return address_; }

 private:
  common::Address address_;
};

// One bit per code position, position p being the bit 0x80 >> (p % 8) of byte p / 8. A
// set bit marks a byte of PUSH data, a clear bit an opcode position.
using bitvec = std::vector<uint8_t>;

// The bitmap of code: len(code) / 8 + 5 bytes, so that PUSH data running past the end of
// the code still has room.
bitvec codeBitmap(std::span<const uint8_t> code);
// Whether position pos is an opcode position (its bit is clear). pos must lie inside the
// bitmap.
inline bool IsCodePosition(const bitvec& bits, uint64_t pos) {
  return (bits[pos / 8] & (0x80 >> (pos % 8))) == 0;
}

// The code and its hash, as creations hand them over; hash is zero until computed.
struct codeAndHash {
  std::vector<uint8_t> code;
  common::Hash hash;

  // The Keccak-256 of the code, computed on first use and kept.
  const common::Hash& Hash();
};

class Contract final : public ContractRef {
 public:
  using JumpDests = std::unordered_map<common::Hash, bitvec>;

  Contract(const Contract&) = delete;
  Contract& operator=(const Contract&) = delete;

  // A frame called by caller, working on object's account. When the caller is itself a
  // Contract the new one shares its analysis cache, else it gets a new empty one.
  static std::unique_ptr<Contract> NewContract(ContractRef* caller, ContractRef* object,
                                               const Word& value, const Word& corvexValue,
                                               uint64_t gas);

  // Makes this a delegate frame: the caller must be a Contract (the parent frame), whose
  // CallerAddress and both amounts are copied. A caller of another kind is a misuse and
  // ends the process.
  Contract* AsDelegate();

  // The code byte at pos; STOP (0) at or beyond the end of the code.
  OpCode GetOp(uint64_t pos) const { return static_cast<OpCode>(GetByte(pos)); }
  uint8_t GetByte(uint64_t pos) const { return pos < Code.size() ? Code[pos] : 0; }

  common::Address Caller() const { return CallerAddress; }
  common::Address Address() const override { return self_->Address(); }
  const Word& Value() const { return value_; }
  const Word& CorvexValue() const { return corvexValue_; }

  // Takes gas when that much is left; false, and nothing taken, otherwise.
  bool UseGas(uint64_t gas) {
    if (Gas < gas) return false;
    Gas -= gas;
    return true;
  }

  // addr: the address the code was loaded from, or null; it must outlive the contract.
  void SetCallCode(const common::Address* addr, const common::Hash& hash,
                   std::vector<uint8_t> code);
  void SetCodeOptionalHash(const common::Address* addr, const codeAndHash& ch);

  // Whether dest is a JUMPDEST at an opcode position of the code. Analyses the code on
  // first use: into the shared cache under CodeHash when the hash is known, else into this
  // contract's own bitmap.
  bool validJumpdest(const Word& dest);

  ContractRef* caller() const { return caller_; }
  ContractRef* self() const { return self_; }

  common::Address CallerAddress;
  std::vector<uint8_t> Code;
  common::Hash CodeHash;
  const common::Address* CodeAddr = nullptr;
  std::vector<uint8_t> Input;
  uint64_t Gas = 0;

 private:
  Contract() = default;

  ContractRef* caller_ = nullptr;
  ContractRef* self_ = nullptr;
  std::shared_ptr<JumpDests> jumpdests_;
  bitvec analysis_;
  bool analysed_ = false;
  Word value_;
  Word corvexValue_;
};

// End of the memory range (offset, length): 0 when length is 0, else offset + length.
// The sum may need 257 bits; *overflow is set when it does not fit in 64 bits, and the
// returned value is then meaningless.
uint64_t calcMemSize(const Word& offset, const Word& length, bool* overflow);

// size bytes of data from start, with start and start + size clamped to the data's length
// and the slice right-filled with zero bytes to size (its low 64 bits).
std::vector<uint8_t> getDataBig(std::span<const uint8_t> data, const Word& start, const Word& size);

}  // namespace corvex::vm
