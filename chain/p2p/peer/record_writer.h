// RecordWriter: keeps one LevelDB record at the newest value it was given. The writes
// happen on a thread of its own, so a caller holding its own locks never waits on the
// disk; values given while a write is under way replace each other, and only the newest
// is written next, so the record always ends as the last value offered. Write failures
// are not reported (the record is a cache of what the caller holds in memory).
//
// When no thread can be had for it, Offer writes the value itself, one Offer at a time.
//
// Thread safety: Offer and Flush may be called from any thread. The destructor writes
// what is pending and then ends the thread; the store must outlive the writer.
#pragma once

#include <leveldb/db.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "platform/sync/task_group.h"

namespace corvex::p2p::peer {

class RecordWriter {
 public:
  RecordWriter(leveldb::DB* db, std::string key);
  ~RecordWriter();
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  void Offer(std::string value);
  // Waits until every value offered so far is written.
  void Flush();

 private:
  void Loop();

  leveldb::DB* db_;
  const std::string key_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> pending_;
  bool writing_ = false, quit_ = false;
  bool inline_ = false;  // no thread: Offer writes, under mu_
  // Last member: joined first, while everything the loop uses lives.
  sync::TaskGroup thread_;
};

}  // namespace corvex::p2p::peer
