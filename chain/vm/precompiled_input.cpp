/*
 * Copies a fixed-size field out of a precompile's input and zero-fills whatever the input lacks.
 */
#include "chain/vm/precompiled_input.h"

#include <algorithm>

namespace corvex::vm {

std::vector<uint8_t> getData(std::span<const uint8_t> input, uint64_t offset, uint64_t size) {
  const uint64_t len = input.size();
  const uint64_t start = std::min(offset, len);
  // Compared by subtraction because offset plus size could wrap: 10 bytes, offset 8, size 4 copy
  // bytes 8 and 9, then leave two zeros.
  const uint64_t end = size > len - start ? len : start + size;
  std::vector<uint8_t> out(size, 0);
  std::copy(input.begin() + start, input.begin() + end, out.begin());
  return out;
}

}  // namespace corvex::vm
