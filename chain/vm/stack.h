// Stack: the operand stack of one frame, bottom first, made with room for 1024 words.
//
// Words are held by value, so every item belongs to the stack alone and a copy (DUP) is a
// distinct word by construction. The stack does not enforce its limit itself: each
// opcode's validation (instruction_table.h) checks depth and room before the opcode runs,
// so push, pop and Back never see an empty or overfull stack from contract code.
//
// Thread safety: one frame on one thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "chain/vm/word.h"
#include "platform/error/error.h"

namespace corvex::vm {

class intPool;

inline constexpr int kStackLimit = 1024;

class Stack {
 public:
  Stack() { data_.reserve(kStackLimit); }
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  void push(const Word& x) { data_.push_back(x); }
  Word pop() {
    Word v = data_.back();
    data_.pop_back();
    return v;
  }
  // Drops the top item.
  void drop() { data_.pop_back(); }
  Word& peek() { return data_.back(); }
  const Word& peek() const { return data_.back(); }
  int len() const { return static_cast<int>(data_.size()); }
  std::span<const Word> Data() const { return data_; }

  // The item n places below the top; Back(0) is the top.
  Word& Back(int n) { return data_[data_.size() - 1 - n]; }
  const Word& Back(int n) const { return data_[data_.size() - 1 - n]; }

  // Exchanges the top with the item at index len - n from the bottom: swap(2) exchanges
  // the two top items.
  void swap(int n) { std::swap(data_.back(), data_[data_.size() - n]); }
  // Pushes a copy of the item at index len - n from the bottom: dup(1) copies the top. The
  // pool is where a copy of a heap integer would come from; words need none.
  void dup(intPool& pool, int n);
  void dup(int n) { data_.push_back(data_[data_.size() - n]); }

  // "stack underflow (<len> <=> <n>)" when fewer than n items are held.
  Error require(int n) const;

  // "### stack ###", one "%-3d  %v" line per item from the bottom (or "-- empty --"),
  // then "#############", on standard output.
  void Print() const;

 private:
  std::vector<Word> data_;
};

}  // namespace corvex::vm
