/*
 * Hashes values with Keccak-256 on reusable states. A PooledHasher takes a state from the
 * process-wide pool, feeds it whatever the RLP encoder writes, and hands it back on destruction.
 * The pool's mutex guards only the free list; a state in use belongs to one hasher alone.
 */
#include "chain/ledger/types/eth.h"

#include <memory>
#include <mutex>
#include <vector>

#include "chain/crypto/keys/keccak.h"

namespace corvex::ledger::types {

namespace {

// Hasher states kept for reuse; grows to the number of threads hashing at once.
class HasherPool {
 public:
  crypto::KeccakState* Get() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        // Ownership passes to the caller as a raw pointer, and the state is lost unless it comes
        // back through Put.
        crypto::KeccakState* s = free_.back().release();
        free_.pop_back();
        return s;
      }
    }
    return new crypto::KeccakState(crypto::NewKeccak256());
  }
  void Put(crypto::KeccakState* s) {
    // Reset before taking the lock, while the caller still owns the state alone, so the lock is
    // held briefly.
    s->Reset();
    std::lock_guard<std::mutex> lock(mu_);
    free_.emplace_back(s);
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<crypto::KeccakState>> free_;
};

HasherPool& hasherPool() {
  static HasherPool* pool = new HasherPool();  // lives to the end of the process
  return *pool;
}

}  // namespace

const common::Hash& EmptyCodeHash() {
  static const common::Hash h = crypto::Keccak256(std::span<const uint8_t>());
  return h;
}

namespace detail {

PooledHasher::PooledHasher() : state_(hasherPool().Get()) { state_->Reset(); }

PooledHasher::~PooledHasher() { hasherPool().Put(state_); }

Status PooledHasher::Write(std::span<const uint8_t> b) {
  state_->Write(b);
  return {};
}

common::Hash PooledHasher::Sum() const {
  common::Hash h{};
  state_->SumInto(h.data());
  return h;
}

}  // namespace detail

common::Hash EthTransaction::Hash() const { return RLPHash(*this); }

}  // namespace corvex::ledger::types
