// ProgressParser: reads the encoder's "-progress" feed ("frame=..\nout_time_ms=..\n...
// progress=continue\n", repeated) as it arrives and turns it into the job's progress.
//
// After each chunk the feed so far is judged as a whole: the last "out_time_ms=<digits>"
// in it gives the time encoded (microseconds, despite the name), and "progress=end"
// anywhere in it ends the feed. Only the new bytes are scanned, with a short tail of the
// old ones kept for an item cut across two chunks, so the cost stays linear in the feed
// however small the chunks (the results are those of a rescan of the whole text, but for
// a number of more than 24 digits cut across chunks, which no encoder writes).
//
// Thread safety: none; one reader thread feeds it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvex::worker::kessik::encoder {

class ProgressParser {
 public:
  // What one chunk changes.
  struct Step {
    bool end = false;                  // "progress=end" seen: progress is 100, the feed is over
    std::optional<double> progress;    // a new percent value for the job
    std::optional<std::string> print;  // the fraction text, when it changed ("0.50")
  };

  // `duration` in seconds; 0 gives fractions that are not finite ("+Inf", "NaN").
  explicit ProgressParser(double duration) : duration_(duration) {}

  Step Feed(std::string_view chunk);

 private:
  void Scan(std::string_view text, size_t from);

  const double duration_;
  std::string tail_;                 // bytes that may still begin an item
  std::optional<std::string> last_;  // digits of the last out_time_ms seen
  bool end_ = false;
  std::string previous_;  // the last fraction text
};

}  // namespace corvex::worker::kessik::encoder
