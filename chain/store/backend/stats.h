// The storage statistics loop: every refresh period it reads three property texts of a
// store and marks seven meters with what changed since the last pass.
//
// The texts it reads (the layout of the store's own statistics):
//   "leveldb.stats"      a table after a line "Compactions", three header lines counted
//                        from it, then rows "level | tables | size | time(s) | read(MB) |
//                        write(MB)" until a line that does not split into six parts;
//   "leveldb.writedelay" "DelayN:%d Delay:%s Paused:%t";
//   "leveldb.iostats"    "Read(MB):%f Write(MB):%f".
// LevelDB itself separates the table's columns by spaces and has neither of the other
// two properties; LevelDbStats adapts it: the columns are re-joined with "|", the write
// delay is reported as none (it has no such counter), and the disk totals are the sums of
// the compaction reads and writes.
//
// Meters (prefix + name): "compact/time" (ns), "compact/input", "compact/output",
// "disk/read", "disk/write" (bytes) when metrics are enabled; "compact/writedelay/duration"
// (ns) and "compact/writedelay/counter" always (do-nothing meters with metrics off).
//
// Thread safety: the loop runs on its own thread; Stop may be called from any thread once.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "chain/metrics/meter.h"
#include "platform/error/error.h"
#include "platform/sync/chan.h"
#include "platform/sync/task_group.h"

namespace leveldb {
class DB;
}

namespace corvex::backend {

class StatsSource {
 public:
  virtual ~StatsSource() = default;
  // The text of a property, or an error when the store cannot give it.
  virtual Expected<std::string> Property(const std::string& name) = 0;
};

// The adapter over a LevelDB store (not owned; it must outlive the source).
std::unique_ptr<StatsSource> LevelDbStats(leveldb::DB* db);
// LevelDB's "leveldb.stats" table in the layout the loop reads.
std::string AdaptLevelDbStats(const std::string& text);

class StatsLoop {
 public:
  StatsLoop(std::unique_ptr<StatsSource> source, const std::string& prefix,
            std::chrono::milliseconds refresh = std::chrono::seconds(3));
  ~StatsLoop();
  StatsLoop(const StatsLoop&) = delete;
  StatsLoop& operator=(const StatsLoop&) = delete;

  // Asks the loop to end and returns its error (ok when it ended cleanly).
  Error Stop();

 private:
  void Run();
  Error Pass(bool& done);

  std::unique_ptr<StatsSource> source_;
  std::chrono::milliseconds refresh_;
  std::shared_ptr<metrics::Meter> compTime_, compRead_, compWrite_, writeDelayN_, writeDelay_,
      diskRead_, diskWrite_;
  using Reply = std::shared_ptr<sync::Chan<Error>>;
  sync::Chan<Reply> quit_{0};
  sync::TaskGroup loop_;
  bool stopped_ = false;

  // Loop state across passes.
  double comp_prev_[3] = {0, 0, 0};
  int64_t delayN_prev_ = 0;
  int64_t delay_prev_ns_ = 0;
  double read_prev_ = 0, write_prev_ = 0;
  std::chrono::steady_clock::time_point last_warn_{};
  bool warned_ = false;
};

}  // namespace corvex::backend
