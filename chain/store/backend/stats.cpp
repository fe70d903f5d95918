/*
 * Turns LevelDB's text statistics into meter readings. A source hands out property texts in a
 * pipe-separated form, and the loop's thread parses three of them each pass and marks how far
 * every running total moved since the pass before. The totals of the last pass are kept between
 * passes, so meters receive differences, not totals. Stopping is a handshake: Stop sends a reply
 * channel and Run answers on it with the error of its last pass, even when a failed pass ended the
 * loop earlier. The source uses the store's raw handle, so the loop must be stopped before the
 * store is closed.
 */
#include "chain/store/backend/stats.h"

#include <leveldb/db.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "chain/log/logger.h"
#include "chain/metrics/enabled.h"
#include "platform/config/conversions.h"

namespace corvex::backend {
namespace {

// Built on the first call, so it does not depend on the order in which static objects of different
// files are initialised.
const log::Entry& StatsLogger() {
  static const log::Entry entry = log::Standard().WithField("prefix", "store");
  return entry;
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  // Text of nothing but blanks has no first character to keep, and substr at npos would throw.
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Empty parts are kept, so n separators give n + 1 parts: "a||b" gives three, and empty text gives
// one empty part. Callers may therefore read part 0 without a check.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    out.push_back(s.substr(start, i == std::string::npos ? std::string::npos : i - start));
    if (i == std::string::npos) break;
    start = i + 1;
  }
  return out;
}

// A decimal fraction that fills the whole text.
bool ParseFloat(const std::string& s, double* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  *out = std::strtod(s.c_str(), &end);
  // The end check refuses trailing characters such as "1.5x"; isfinite refuses "inf", "nan" and
  // overflow, which would spoil the sums.
  return end == s.c_str() + s.size() && std::isfinite(*out);
}

// After a literal prefix, a number up to the next space (or the end).
bool ScanAfter(std::string_view text, std::string_view literal, std::string* token) {
  if (text.substr(0, literal.size()) != literal) return false;
  text.remove_prefix(literal.size());
  size_t sp = text.find(' ');
  *token = std::string(text.substr(0, sp));
  // A label with nothing behind it, such as "Delay:", counts as no match.
  return !token->empty();
}

class LevelDbSource final : public StatsSource {
 public:
  explicit LevelDbSource(leveldb::DB* db) : db_(db) {}
  Expected<std::string> Property(const std::string& name) override {
    std::string raw;
    if (name == "leveldb.stats") {
      if (!db_->GetProperty("leveldb.stats", &raw)) return Fail("leveldb: property not found");
      return AdaptLevelDbStats(raw);
    }
    if (name == "leveldb.writedelay") {
      // LevelDB keeps no count of delayed writes.
      return std::string("DelayN:0 Delay:0s Paused:false");
    }
    if (name == "leveldb.iostats") {
      // LevelDB keeps no disk totals; what compaction read and wrote is what it did.
      if (!db_->GetProperty("leveldb.stats", &raw)) return Fail("leveldb: property not found");
      double read = 0, write = 0;
      // Title and header lines hold no '|' and drop out at the column count. Rows reading 2 and 5
      // and writing 3 and 6 give "Read(MB):7.00000 Write(MB):9.00000", whose single space is where
      // Pass splits.
      for (const auto& line : Split(AdaptLevelDbStats(raw), '\n')) {
        auto parts = Split(line, '|');
        double r, w;
        if (parts.size() == 6 && ParseFloat(Trim(parts[4]), &r) && ParseFloat(Trim(parts[5]), &w)) {
          read += r;
          write += w;
        }
      }
      std::ostringstream ss;
      ss.precision(5);
      ss << std::fixed << "Read(MB):" << read << " Write(MB):" << write;
      return ss.str();
    }
    return Fail("leveldb: property not found");
  }

 private:
  leveldb::DB* db_;
};

}  // namespace

// Copies everything up to the "Compactions" title and the two lines below it, then rewrites each
// six-column row: "0 2 0 1 2 3" becomes "0 | 2 | 0 | 1 | 2 | 3". Without the title the lines pass
// through unchanged.
std::string AdaptLevelDbStats(const std::string& text) {
  std::ostringstream out;
  bool in_rows = false;
  int header = 0;
  for (const auto& line : Split(text, '\n')) {
    std::string t = Trim(line);
    if (!in_rows) {
      out << line << "\n";
      if (t == "Compactions") {
        in_rows = true;
        header = 2;
      }
      continue;
    }
    if (header > 0) {
      out << line << "\n";
      header--;
      continue;
    }
    std::istringstream cols(t);
    std::vector<std::string> f;
    for (std::string c; cols >> c;) f.push_back(c);
    // Other lines stay without bars, which Pass takes as the end of the table.
    if (f.size() != 6) {
      out << line << "\n";
      continue;
    }
    out << f[0] << " | " << f[1] << " | " << f[2] << " | " << f[3] << " | " << f[4] << " | "
        << f[5] << "\n";
  }
  return out.str();
}

// The source keeps the plain pointer and does not own the store, so db must outlive it.
std::unique_ptr<StatsSource> LevelDbStats(leveldb::DB* db) {
  return std::make_unique<LevelDbSource>(db);
}

// The meters are set before the thread starts, because its first pass may use them at once. Five
// of them stay null while metrics are off, and MarkIf skips those.
StatsLoop::StatsLoop(std::unique_ptr<StatsSource> source, const std::string& prefix,
                     std::chrono::milliseconds refresh)
    : source_(std::move(source)), refresh_(refresh) {
  if (metrics::Enabled()) {
    compTime_ = metrics::NewRegisteredMeter(prefix + "compact/time");
    compRead_ = metrics::NewRegisteredMeter(prefix + "compact/input");
    compWrite_ = metrics::NewRegisteredMeter(prefix + "compact/output");
    diskRead_ = metrics::NewRegisteredMeter(prefix + "disk/read");
    diskWrite_ = metrics::NewRegisteredMeter(prefix + "disk/write");
  }
  writeDelay_ = metrics::NewRegisteredMeter(prefix + "compact/writedelay/duration");
  writeDelayN_ = metrics::NewRegisteredMeter(prefix + "compact/writedelay/counter");
  // Without a thread the store's statistics are not collected: the loop counts as stopped.
  if (!loop_.Go([this] { Run(); })) stopped_ = true;
}

// Joins the thread before the members it uses are destroyed; the loop's error is dropped here.
StatsLoop::~StatsLoop() {
  if (!stopped_) Stop();
}

Error StatsLoop::Stop() {
  if (stopped_) return {};  // stopped already, or never started
  stopped_ = true;
  // Room for one answer lets Run's TrySend succeed even before this thread has reached Recv.
  auto reply = std::make_shared<sync::Chan<Error>>(1);
  quit_.Send(reply);
  Error err = reply->Recv().value_or(Error());
  loop_.Wait();
  return err;
}

namespace {
// The cast cuts fractions toward zero, so a change of 0.7 marks 0.
void MarkIf(const std::shared_ptr<metrics::Meter>& m, double v) {
  if (m) m->Mark(static_cast<int64_t>(v));
}
}  // namespace

// Reads compactions, write delays and disk totals in that order. A failure in one part sets done
// and skips the later parts, but marks already made stay.
Error StatsLoop::Pass(bool& done) {
  auto fail = [&](const std::string& logged, Error err) {
    StatsLogger().Error(logged);
    done = true;
    return err;
  };
  // Compactions.
  auto stats = source_->Property("leveldb.stats");
  if (!stats) {
    return fail("Failed to read database stats, err: " + stats.error().message(), stats.error());
  }
  auto lines = Split(*stats, '\n');
  size_t i = 0;
  while (i < lines.size() && Trim(lines[i]) != "Compactions") i++;
  // The title, column names and rule take three lines, and at least one more must follow. With no
  // title i equals the line count, so the difference is 0 and cannot wrap.
  if (lines.size() - i <= 3) {
    return fail("Compaction table not found", Error("compaction table not found"));
  }
  i += 3;
  double cur[3] = {0, 0, 0};
  Error entry_err;
  for (; i < lines.size(); i++) {
    auto parts = Split(lines[i], '|');
    if (parts.size() != 6) break;
    // Columns 3 to 5 are time, read and write, summed over the levels: rows ending in 1, 2, 3 and
    // 4, 5, 6 give 5, 7 and 9.
    for (int k = 0; k < 3; k++) {
      double v;
      std::string p = Trim(parts[3 + k]);
      if (!ParseFloat(p, &v)) {
        // A bad cell is left out of its sum and the pass goes on; the last such error is the one
        // returned.
        entry_err = Error("strconv.ParseFloat: parsing \"" + p + "\": invalid syntax");
        StatsLogger().Error("Compaction entry parsing failed, err: " + entry_err.message());
        continue;
      }
      cur[k] += v;
    }
  }
  // Seconds become nanoseconds and MiB become bytes: a time total going from 5 to 7 marks
  // 2,000,000,000.
  MarkIf(compTime_, (cur[0] - comp_prev_[0]) * 1000 * 1000 * 1000);
  MarkIf(compRead_, (cur[1] - comp_prev_[1]) * 1024 * 1024);
  MarkIf(compWrite_, (cur[2] - comp_prev_[2]) * 1024 * 1024);
  for (int k = 0; k < 3; k++) comp_prev_[k] = cur[k];

  // Write delays.
  auto delay = source_->Property("leveldb.writedelay");
  if (!delay) {
    return fail("Failed to read database write delay statistic, err: " + delay.error().message(),
                delay.error());
  }
  auto fields = Split(*delay, ' ');
  std::string n_text, d_text, p_text;
  int64_t delayN = 0;
  bool paused = false;
  // Each field counts only if those before it matched, so 3 means all were found in order. The
  // duration's own syntax is checked afterwards and has its own error.
  int scanned = 0;
  if (fields.size() >= 1 && ScanAfter(fields[0], "DelayN:", &n_text)) {
    char* end;
    delayN = std::strtoll(n_text.c_str(), &end, 10);
    if (*end == '\0') scanned++;
  }
  if (scanned == 1 && fields.size() >= 2 && ScanAfter(fields[1], "Delay:", &d_text)) scanned++;
  if (scanned == 2 && fields.size() >= 3 && ScanAfter(fields[2], "Paused:", &p_text)) {
    auto b = config::ParseBool(p_text);
    if (b) {
      paused = *b;
      scanned++;
    }
  }
  if (scanned < 3) {
    return fail("Write delay statistic not found", Error("write delay statistic not found"));
  }
  auto dur = config::ParseDuration(d_text);
  if (!dur) {
    return fail("Failed to parse delay duration, err: " + dur.error().message(), dur.error());
  }
  int64_t delay_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*dur).count();
  MarkIf(writeDelayN_, double(delayN - delayN_prev_));
  MarkIf(writeDelay_, double(delay_ns - delay_prev_ns_));
  auto now = std::chrono::steady_clock::now();
  // Warns only when a paused store's delay figures have not moved since the last pass, and at most
  // once a minute. The previous values must be replaced after this test.
  if (paused && delayN == delayN_prev_ && delay_ns == delay_prev_ns_ &&
      (!warned_ || now - last_warn_ > std::chrono::seconds(60))) {
    StatsLogger().Warn("Database compacting, degraded performance");
    last_warn_ = now;
    warned_ = true;
  }
  delayN_prev_ = delayN;
  delay_prev_ns_ = delay_ns;

  // Disk totals.
  auto io = source_->Property("leveldb.iostats");
  if (!io) {
    return fail("Failed to read database iostats, err: " + io.error().message(), io.error());
  }
  auto ioparts = Split(*io, ' ');
  if (ioparts.size() < 2) {
    return fail("Bad syntax of ioStats, ioStats: " + *io, Error("bad syntax of ioStats " + *io));
  }
  std::string r_text, w_text;
  double nread, nwrite;
  if (!ScanAfter(ioparts[0], "Read(MB):", &r_text) || !ParseFloat(r_text, &nread)) {
    return fail("Bad syntax of read entry, entry: " + ioparts[0],
                Error("bad syntax of read entry " + ioparts[0]));
  }
  if (!ScanAfter(ioparts[1], "Write(MB):", &w_text) || !ParseFloat(w_text, &nwrite)) {
    return fail("Bad syntax of write entry, entry: " + ioparts[1],
                Error("bad syntax of write entry " + ioparts[1]));
  }
  // A read total going from 7.0 to 7.5 MiB marks 524,288 bytes.
  MarkIf(diskRead_, (nread - read_prev_) * 1024 * 1024);
  MarkIf(diskWrite_, (nwrite - write_prev_) * 1024 * 1024);
  read_prev_ = nread;
  write_prev_ = nwrite;
  if (entry_err) done = true;  // a bad table entry ends the loop after this pass
  return entry_err;
}

void StatsLoop::Run() {
  Error err;
  Reply reply;
  for (;;) {
    bool done = false;
    err = Pass(done);
    if (done) break;
    // Doubles as the pause between passes: a stop request ends the wait at once, and a timeout
    // leads to the next pass.
    auto req = quit_.RecvFor(sync::Context::Background(), refresh_);
    if (req) {
      reply = *req;
      break;
    }
  }
  // Stop blocks until it is answered, so the thread must not leave before taking the request.
  if (!reply) reply = quit_.Recv().value_or(nullptr);  // ended on its own: wait for Close
  if (reply) reply->TrySend(err);
}

}  // namespace corvex::backend
