/*
 * Sets up call frames and answers the questions about code, memory ranges and data slices that
 * depend on exact bounds. A frame is made by NewContract, turned into a delegate frame by
 * AsDelegate if needed, and given its code by one of the two setters before validJumpdest is
 * asked. Frames descending from one another share a map from code hash to bitmap, so code with a
 * known hash is scanned once per call tree.
 */
#include "chain/vm/contract.h"

#include <algorithm>

#include "chain/crypto/sha3/sha3.h"
#include "platform/error/fatal.h"

namespace corvex::vm {

bitvec codeBitmap(std::span<const uint8_t> code) {
  bitvec bits(code.size() / 8 + 5, 0);
  auto set1 = [&](uint64_t p) { bits[p / 8] |= static_cast<uint8_t>(0x80 >> (p % 8)); };
  // Marks positions p to p + 7, which may straddle two bytes: p = 4 sets 0x0F in byte 0 and 0xF0
  // in byte 1. It touches byte p / 8 + 1 even when p is aligned, and the spare bytes cover that.
  auto set8 = [&](uint64_t p) {
    const uint8_t mask = static_cast<uint8_t>(0xFF >> (p % 8));
    bits[p / 8] |= mask;
    bits[p / 8 + 1] |= static_cast<uint8_t>(~mask);
  };
  for (uint64_t pc = 0; pc < code.size();) {
    const uint8_t op = code[pc];
    ++pc;
    if (op >= PUSH1 && op <= PUSH32) {
      // PUSH9 gives 9, marked as one group of eight and one single. Moving pc past the data keeps
      // a data byte from being read as an opcode.
      uint64_t n = op - PUSH1 + 1;
      for (; n >= 8; n -= 8, pc += 8) set8(pc);
      for (; n > 0; --n, ++pc) set1(pc);
    }
  }
  return bits;
}

std::unique_ptr<Contract> Contract::NewContract(ContractRef* caller, ContractRef* object,
                                                const Word& value, const Word& corvexValue,
                                                uint64_t gas) {
  std::unique_ptr<Contract> c(new Contract());
  c->CallerAddress = caller->Address();
  c->caller_ = caller;
  c->self_ = object;
  if (auto* parent = dynamic_cast<Contract*>(caller)) {
    c->jumpdests_ = parent->jumpdests_;
  } else {
    c->jumpdests_ = std::make_shared<JumpDests>();
  }
  c->Gas = gas;
  c->value_ = value;
  c->corvexValue_ = corvexValue;
  return c;
}

const common::Hash& codeAndHash::Hash() {
  if (hash == common::Hash()) crypto::Keccak256Digest(code, hash.data());
  return hash;
}

Contract* Contract::AsDelegate() {
  auto* parent = dynamic_cast<Contract*>(caller_);
  if (parent == nullptr) Fatal("vm: AsDelegate on a frame whose caller is not a contract");
  // The parent may itself be a delegate frame, so a chain of them keeps the first caller.
  CallerAddress = parent->CallerAddress;
  value_ = parent->value_;
  corvexValue_ = parent->corvexValue_;
  return this;
}

// A non-zero hash must belong to this code, because validJumpdest looks the bitmap up by hash
// alone.
void Contract::SetCallCode(const common::Address* addr, const common::Hash& hash,
                           std::vector<uint8_t> code) {
  Code = std::move(code);
  CodeHash = hash;
  CodeAddr = addr;
}

void Contract::SetCodeOptionalHash(const common::Address* addr, const codeAndHash& ch) {
  Code = ch.code;
  CodeHash = ch.hash;
  CodeAddr = addr;
}

bool Contract::validJumpdest(const Word& dest) {
  // Must precede Uint64, which would turn 2^64 + 33 into 33.
  if (dest.BitLen() >= 63) return false;
  const uint64_t udest = dest.Uint64();
  if (udest >= Code.size()) return false;
  if (Code[udest] != JUMPDEST) return false;
  if (!CodeHash.IsEmpty()) {
    auto [it, fresh] = jumpdests_->try_emplace(CodeHash);
    if (fresh) it->second = codeBitmap(Code);
    return IsCodePosition(it->second, udest);
  }
  if (!analysed_) {
    analysis_ = codeBitmap(Code);
    analysed_ = true;
  }
  return IsCodePosition(analysis_, udest);
}

uint64_t calcMemSize(const Word& offset, const Word& length, bool* overflow) {
  *overflow = false;
  // Tested first, so a zero length is fine at even the largest offset.
  if (length.IsZero()) return 0;
  if (!offset.IsUint64() || !length.IsUint64()) {
    *overflow = true;
    return 0;
  }
  const uint64_t end = offset.Uint64() + length.Uint64();
  *overflow = end < offset.Uint64();
  return end;
}

std::vector<uint8_t> getDataBig(std::span<const uint8_t> data, const Word& start,
                                const Word& size) {
  const uint64_t len = data.size();
  const uint64_t s = start.IsUint64() ? std::min(start.Uint64(), len) : len;
  // start + size, clamped; the sum is formed in 256 bits, so it never wraps below start.
  bool carry;
  const Word endw = uint256::AddCarry(Word(s), size, &carry);
  const uint64_t e = (carry || !endw.IsUint64()) ? len : std::min(endw.Uint64(), len);
  // With 4 bytes of data, start 2 and size 4, s is 2 and e is 4: two bytes are copied and two stay
  // zero.
  std::vector<uint8_t> out(size.Uint64(), 0);
  // A size of 2^64 or more keeps only its low 64 bits, which may be fewer than the bytes
  // between the clamped ends: copy no more than the result holds.
  const uint64_t n = std::min<uint64_t>(std::max(s, e) - s, out.size());
  std::copy(data.begin() + s, data.begin() + s + n, out.begin());
  return out;
}

}  // namespace corvex::vm
