/*
 * Keeps the named loggers' shared state in a process-wide registry and sends their entries to the
 * outputs. A Logger is only a pointer to the Core of its name, so copies and namesakes share one
 * level and one set of line budgets. Entries that pass the level test, or the budget test in
 * LimitedLogger, meet in Logger::Write, which feeds the console, then the hook, and last throws or
 * exits for panic and fatal. Registry and outputs are made on first use and never destroyed.
 */
#include "relay/common/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "chain/log/color.h"
#include "chain/log/logger.h"

namespace corvex::relay::common {

namespace detail {

struct Core {
  std::string name;
  // Atomic so that a log call can test it without the registry's lock. Relaxed order is enough,
  // since no other data is published through it.
  std::atomic<int> level;
  sync::LineLimiter limiter;  // for Logger::Limited
};

}  // namespace detail

namespace {

using detail::Core;

// Loggers start at the start-up level of IPFS_LOGGING from the first one on, so that lines
// logged before SetupLog (start-up's first steps) follow it too; SetupLog applies it again
// and says why when the value is no level word.
Level InitialLevel() { return StartupLevel(std::getenv("IPFS_LOGGING"), nullptr); }

class Registry {
 public:
  // Takes the exclusive lock even for a name that exists, because it may have to insert, and
  // finding and inserting must be one step: two threads asking for a new name get the same Core.
  Core* Get(std::string_view name) {
    std::unique_lock lock(mu_);
    auto it = cores_.find(name);
    if (it != cores_.end()) return it->second.get();
    auto core = std::make_unique<Core>();
    core->name = std::string(name);
    core->level.store(static_cast<int>(default_level_), std::memory_order_relaxed);
    // Taken before the move below empties core. The Core stays at this address for good, as
    // entries are never erased and the map owns it through a pointer.
    Core* raw = core.get();
    cores_.emplace(core->name, std::move(core));
    return raw;
  }
  // The exclusive lock covers both the default and the loop, so a logger made at the same time
  // gets the new level one way or the other.
  void SetAll(Level l) {
    std::unique_lock lock(mu_);
    default_level_ = l;
    for (auto& [_, core] : cores_)
      core->level.store(static_cast<int>(l), std::memory_order_relaxed);
  }
  // A shared lock is enough, since the map itself does not change and the level is atomic. An
  // unknown name is not registered.
  bool Set(std::string_view name, Level l) {
    std::shared_lock lock(mu_);
    auto it = cores_.find(name);
    if (it == cores_.end()) return false;
    it->second->level.store(static_cast<int>(l), std::memory_order_relaxed);
    return true;
  }
  std::optional<Level> LevelOf(std::string_view name) {
    std::shared_lock lock(mu_);
    auto it = cores_.find(name);
    if (it == cores_.end()) return std::nullopt;
    return static_cast<Level>(it->second->level.load(std::memory_order_relaxed));
  }
  std::vector<std::string> Names() {
    std::shared_lock lock(mu_);
    std::vector<std::string> out;
    for (const auto& [name, _] : cores_) out.push_back(name);
    return out;
  }

 private:
  std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<Core>, std::less<>> cores_;
  Level default_level_ = InitialLevel();
};

Registry& TheRegistry() {
  static Registry* r = new Registry();  // never destroyed: loggers log until the very end
  return *r;
}

struct Outputs {
  std::atomic<bool> console_enabled{true};
  std::mutex console_mu;  // one whole line at a time; guards console_writer
  ConsoleWriter console_writer;
  // Swapped as a whole without a lock; a thread that has loaded the old hook keeps it alive until
  // its call returns.
  std::atomic<std::shared_ptr<const EntryHook>> hook;
};

Outputs& TheOutputs() {
  static Outputs* o = new Outputs();
  return *o;
}

// write may take only part of the line, so the loop goes on with the rest. An interrupted call is
// retried; after any other failure the rest of the line is dropped, as there is nowhere left to
// report it.
void WriteStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(2, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

std::string_view CallerPath(std::string_view file) {
  size_t last = file.rfind('/');
  // A slash at position 0 has nothing before it, and last - 1 would wrap around.
  if (last == std::string_view::npos || last == 0) return file;
  size_t before = file.rfind('/', last - 1);
  // "a/b/c.cpp" gives "b/c.cpp"; "b/c.cpp" has no second slash and is kept whole.
  return before == std::string_view::npos ? file : file.substr(before + 1);
}

const log::Style& LevelStyle(Level l) {
  static const log::Style kDebug("magenta"), kInfo("blue"), kWarn("yellow"), kRed("red");
  switch (l) {
    case Level::kDebug:
      return kDebug;
    case Level::kInfo:
      return kInfo;
    case Level::kWarn:
      return kWarn;
    default:
      return kRed;
  }
}

}  // namespace

void SetAllLevels(Level l) { TheRegistry().SetAll(l); }
bool SetLoggerLevel(std::string_view name, Level l) { return TheRegistry().Set(name, l); }
std::optional<Level> LoggerLevel(std::string_view name) { return TheRegistry().LevelOf(name); }
std::vector<std::string> LoggerNames() { return TheRegistry().Names(); }

void SetConsoleEnabled(bool enabled) { TheOutputs().console_enabled.store(enabled); }

void SetConsoleWriter(ConsoleWriter writer) {
  // Write calls the writer under this same mutex, so once this returns no thread is still inside
  // the old writer.
  std::lock_guard lock(TheOutputs().console_mu);
  TheOutputs().console_writer = std::move(writer);
}

void SetEntryHook(EntryHook hook) {
  TheOutputs().hook.store(hook ? std::make_shared<const EntryHook>(std::move(hook)) : nullptr);
}

std::string ConsoleLine(const Entry& e) {
  using namespace std::chrono;
  auto since = e.time.time_since_epoch();
  std::time_t secs = duration_cast<seconds>(since).count();
  auto millis = duration_cast<milliseconds>(since).count() % 1000;
  // Both casts round toward zero, so a time before 1970 needs a borrow: -1 ms gives 0 s and -1 ms,
  // which becomes -1 s and 999 ms.
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[64];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(stamp, n);
  fmt::format_to(std::back_inserter(out), ".{:03}", millis);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that the division works on a positive number: -12600 gives
    // "-0330".
    off = off < 0 ? -off : off;
    fmt::format_to(std::back_inserter(out), "{}{:02}{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  out += '\t';
  LevelStyle(e.level).Apply(LevelWordUpper(e.level), &out);
  out += '\t';
  out += e.logger;
  out += '\t';
  fmt::format_to(std::back_inserter(out), "{}:{}", CallerPath(e.file), e.line);
  out += '\t';
  out += e.message;
  out += '\n';
  return out;
}

namespace detail {

// A space needs a non-text on both sides: "n=", 1, 2 gives "n=1 2".
std::string Join(const FirstOperand& first, std::initializer_list<Operand> rest) {
  std::string out;
  first.AppendTo(&out);
  bool prev_text = first.is_text();
  for (const auto& op : rest) {
    if (!prev_text && !op.is_text()) out += ' ';
    op.AppendTo(&out);
    prev_text = op.is_text();
  }
  return out;
}

}  // namespace detail

Logger::Logger(std::string_view name) : core_(TheRegistry().Get(name)) {}

const std::string& Logger::name() const { return core_->name; }

Level Logger::level() const {
  return static_cast<Level>(core_->level.load(std::memory_order_relaxed));
}

bool Logger::Enabled(Level l) const noexcept {
  return static_cast<int>(l) >= core_->level.load(std::memory_order_relaxed);
}

void Logger::Emit(Level l, const detail::CallSite& loc, std::string_view message) const {
  // An entry that ends the task or the process is written whatever the level: it is the
  // program's last word on why it stops.
  if (Enabled(l) || Ends(l)) Write(l, loc, message);
}

// Log and Logf do not return for panic or fatal, so this is not reached; it lets the [[noreturn]]
// methods keep their promise to the compiler.
void Logger::Unreachable() { std::abort(); }

sync::LineLimiter& Logger::limiter() const { return core_->limiter; }

void Logger::WriteCounted(Level l, const detail::CallSite& loc, std::string message,
                          uint64_t suppressed) const {
  // The count goes at the end of the caller's own copy of the message: 1 gives " (1 similar line
  // suppressed)".
  if (suppressed > 0) {
    fmt::format_to(std::back_inserter(message), " ({} similar {} suppressed)", suppressed,
                   suppressed == 1 ? "line" : "lines");
  }
  Write(l, loc, message);
}

void Logger::Write(Level l, const detail::CallSite& loc, std::string_view message) const {
  Entry e{std::chrono::system_clock::now(), l, core_->name, message, loc.file, loc.line};
  Outputs& out = TheOutputs();
  if (out.console_enabled.load(std::memory_order_relaxed)) {
    // Formatted before the lock is taken, so threads wait for each other only during the output
    // itself. The writer runs with the lock held and must not log through these loggers, since
    // that would lock the same mutex again.
    std::string line = ConsoleLine(e);
    std::lock_guard lock(out.console_mu);
    if (out.console_writer) {
      out.console_writer(line);
    } else {
      WriteStderr(line);
    }
  }
  if (auto hook = out.hook.load()) {
    try {
      (*hook)(e);
    } catch (...) {
      // The hook never fails the log call.
    }
  }
  // Last, and outside the try block, so both outputs have the entry before control leaves and the
  // hook's catch cannot swallow the panic.
  if (l == Level::kPanic) throw log::PanicError(std::string(message));
  if (l == Level::kFatal) Exit();
}

// Like the chain library's fatal lines: the streams are flushed and the process ends at once,
// without running static destructors under the threads that are still working.
void Logger::Exit() {
  // _Exit is not guaranteed to flush the C streams, so buffered output could be lost without this.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace corvex::relay::common
