/*
 * Holds the operand stack's pooled duplication, its depth check and its printed form.
 */
#include "chain/vm/stack.h"

#include <fmt/format.h>

#include <cstdio>

#include "chain/vm/errors.h"
#include "chain/vm/int_pool.h"

namespace corvex::vm {

void Stack::dup(intPool& pool, int n) {
  Word w = pool.get();
  // Overwrites whatever value the pooled word still carried. Copying into a local first also keeps
  // the push independent of the vector's storage.
  w = data_[data_.size() - n];
  data_.push_back(w);
}

Error Stack::require(int n) const {
  if (len() < n) return ErrStackUnderflow(len(), n);
  return {};
}

void Stack::Print() const {
  std::string out = "### stack ###\n";
  if (data_.empty()) {
    out += "-- empty --\n";
  } else {
    for (size_t i = 0; i < data_.size(); ++i) out += fmt::format("{:<3}  {}\n", i, data_[i].Dec());
  }
  out += "#############\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace corvex::vm
