/*
 * Passes values from callers to LevelDB through a single slot, pending_, guarded by mu_. Offer
 * overwrites the slot and wakes Loop, which empties it and writes with the lock released.
 */
#include "chain/p2p/peer/record_writer.h"

#include <utility>

namespace corvex::p2p::peer {

RecordWriter::RecordWriter(leveldb::DB* db, std::string key) : db_(db), key_(std::move(key)) {
  // Without its thread the records offered are written by Offer itself.
  if (!thread_.Go([this] { Loop(); })) inline_ = true;
}

RecordWriter::~RecordWriter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  thread_.Wait();  // the loop writes what is pending before it ends
}

void RecordWriter::Offer(std::string value) {
  if (inline_) {
    std::lock_guard<std::mutex> lock(mu_);
    (void)db_->Put(leveldb::WriteOptions(), key_, value);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = std::move(value);
  }
  cv_.notify_all();
}

void RecordWriter::Flush() {
  std::unique_lock<std::mutex> lock(mu_);
  // In inline mode neither flag is ever set, so this returns at once.
  cv_.wait(lock, [&] { return !pending_ && !writing_; });
}

void RecordWriter::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return quit_ || pending_.has_value(); });
    if (pending_) {
      std::string value = std::move(*pending_);
      pending_.reset();
      // Set before unlocking; otherwise Flush would see an empty slot and return while the write
      // is still running.
      writing_ = true;
      lock.unlock();
      (void)db_->Put(leveldb::WriteOptions(), key_, value);
      lock.lock();
      writing_ = false;
      cv_.notify_all();
      continue;
    }
    if (quit_) return;
  }
}

}  // namespace corvex::p2p::peer
