// Arithmetic, comparison, bitwise and hashing instructions. Two-operand instructions pop
// the top and write their result over the second operand where it lies.

#include "chain/crypto/sha3/sha3.h"
#include "chain/vm/instructions.h"
#include "chain/vm/memory.h"

namespace corvex::vm {

using namespace uint256;  // NOLINT: the word operations read as arithmetic here

// Expands to the signature that executionFunc requires. The parameters no instruction here uses
// are left unnamed; memory keeps its name for opSha3, so the other functions cast it to void to
// avoid an unused-parameter warning.
#define EXEC(name)                                                                           \
  ExecResult name(uint64_t& /*pc*/, EVMInterpreter& /*interpreter*/, Contract& /*contract*/, \
                  Memory& memory, Stack& stack)

namespace {

// Calls f with the top item first and the second item next. The pop comes before the peek, so y
// refers to the new top, and assigning to it replaces the second operand: one item fewer in total,
// with no push.
template <typename F>
inline void Binary(Stack& stack, F f) {
  const Word x = stack.pop();
  Word& y = stack.peek();
  y = f(x, y);
}

// Comparisons leave a full stack word, 1 or 0.
inline Word Bool(bool b) { return Word(b ? 1 : 0); }

}  // namespace

EXEC(opAdd) {
  (void)memory;
  Binary(stack, [](const Word& x, const Word& y) { return Add(x, y); });
  return {};
}
EXEC(opMul) {
  (void)memory;
  Binary(stack, [](const Word& x, const Word& y) { return Mul(x, y); });
  return {};
}
// The top is the minuend: 10 above 3 gives 7. With 3 above 5 the result wraps to 2^256 - 2, which
// is -2 in two's complement.
EXEC(opSub) {
  (void)memory;
  Binary(stack, [](const Word& x, const Word& y) { return Sub(x, y); });
  return {};
}
// The top is the dividend. A zero divisor is not tested here or in the three functions after it;
// that case is left to the word operation.
EXEC(opDiv) {
  (void)memory;
  Binary(stack, [](const Word& x, const Word& y) { return Div(x, y); });
  return {};
}
EXEC(opSdiv) {
  (void)memory;
  Binary(stack, [](const Word& x, const Word& y) { return SDiv(x, y); });
  return {};
}
EXEC(opMod) {
  (void)memory;
  Binary(stack, [](const Word& x, const Word& y) { return Mod(x, y); });
  return {};
}
EXEC(opSmod) {
  (void)memory;
  Binary(stack, [](const Word& x, const Word& y) { return SMod(x, y); });
  return {};
}
// The modulus is the third operand, and its slot takes the result: 5, 4 and 7 from the top down
// give 9 mod 7 = 2. AddMod must do both steps, because Add followed by Mod would lose a carry
// beyond 256 bits.
EXEC(opAddmod) {
  (void)memory;
  const Word x = stack.pop();
  const Word y = stack.pop();
  Word& n = stack.peek();
  n = AddMod(x, y, n);
  return {};
}
// Same stack layout as opAddmod: 5, 4 and 7 give 20 mod 7 = 6. Mul followed by Mod would lose the
// high half of the product.
EXEC(opMulmod) {
  (void)memory;
  const Word x = stack.pop();
  const Word y = stack.pop();
  Word& n = stack.peek();
  n = MulMod(x, y, n);
  return {};
}
// The base is on top and the exponent below it: 2 above 3 gives 8.
EXEC(opExp) {
  (void)memory;
  Binary(stack, [](const Word& base, const Word& e) { return Exp(base, e); });
  return {};
}
EXEC(opSignExtend) {
  (void)memory;
  // With k >= 31 the value stays on the stack as it was; SignExtend leaves it unchanged.
  Binary(stack, [](const Word& k, const Word& x) { return SignExtend(k, x); });
  return {};
}

EXEC(opLt) {
  (void)memory;
  Binary(stack, [](const Word& x, const Word& y) { return Bool(x < y); });
  return {};
}
EXEC(opGt) {
  (void)memory;
  Binary(stack, [](const Word& x, const Word& y) { return Bool(x > y); });
  return {};
}
// Differs from opLt when the top bits differ: a word of all ones is -1 here and so less than 0,
// but the largest value in opLt.
EXEC(opSlt) {
  (void)memory;
  Binary(stack, [](const Word& x, const Word& y) { return Bool(Slt(x, y)); });
  return {};
}
EXEC(opSgt) {
  (void)memory;
  Binary(stack, [](const Word& x, const Word& y) { return Bool(Sgt(x, y)); });
  return {};
}
EXEC(opEq) {
  (void)memory;
  Binary(stack, [](const Word& x, const Word& y) { return Bool(x == y); });
  return {};
}
// One operand, so it is rewritten in place and the depth stays the same.
EXEC(opIszero) {
  (void)memory;
  Word& x = stack.peek();
  x = Bool(x.IsZero());
  return {};
}
EXEC(opAnd) {
  (void)memory;
  Binary(stack, [](const Word& x, const Word& y) { return And(x, y); });
  return {};
}
EXEC(opOr) {
  (void)memory;
  Binary(stack, [](const Word& x, const Word& y) { return Or(x, y); });
  return {};
}
EXEC(opXor) {
  (void)memory;
  Binary(stack, [](const Word& x, const Word& y) { return Xor(x, y); });
  return {};
}
EXEC(opNot) {
  (void)memory;
  Word& x = stack.peek();
  x = Not(x);
  return {};
}
EXEC(opByte) {
  (void)memory;
  Binary(stack, [](const Word& i, const Word& x) { return Byte(i, x); });
  return {};
}
EXEC(opSHL) {
  (void)memory;
  Binary(stack, [](const Word& s, const Word& x) {
    // The shift count is on top and the value below: 4 above 1 gives 16. A count of 256 or more,
    // even one too large for 64 bits, moves each bit out and gives zero. The cast is reached only
    // for counts from 0 to 255, so it cannot truncate.
    return s.IsUint64() && s.Uint64() < 256 ? Shl(x, static_cast<unsigned>(s.Uint64())) : Word();
  });
  return {};
}
EXEC(opSHR) {
  (void)memory;
  Binary(stack, [](const Word& s, const Word& x) {
    return s.IsUint64() && s.Uint64() < 256 ? Shr(x, static_cast<unsigned>(s.Uint64())) : Word();
  });
  return {};
}
EXEC(opSAR) {
  (void)memory;
  Binary(stack, [](const Word& s, const Word& x) {
    // In-range counts copy the sign bit into the vacated places: -8 shifted by 1 gives -4.
    if (s.IsUint64() && s.Uint64() < 256) return Sar(x, static_cast<unsigned>(s.Uint64()));
    // With a larger count only copies of the sign bit remain: all ones, which is -1, for a
    // negative value and zero otherwise.
    return x.Sign() ? Word::Max() : Word();
  });
  return {};
}

EXEC(opSha3) {
  const Word offset = stack.pop();
  // A reference to the slot that later takes the hash, so the length has to be used before that
  // slot is overwritten.
  Word& size = stack.peek();
  // The memory has been grown to cover offset + size; a zero size reads nothing, whatever
  // the offset.
  std::span<const uint8_t> data;
  // The test must guard subspan, whose behaviour is undefined for an offset past the end. When it
  // is skipped, data stays empty and the result is the hash of the empty input.
  if (!size.IsZero()) {
    data = memory.Data().subspan(offset.Uint64(), size.Uint64());
  }
  uint8_t digest[32];
  // Keccak-256 pads its input differently from the standardised SHA3-256, so the two give
  // different digests despite the instruction's name.
  crypto::Keccak256Digest(data, digest);
  size = Word::FromBytes(digest);
  return {};
}

}  // namespace corvex::vm

#undef EXEC
