// Logger and Entry: the structured loggers of the chain node and the small programs.
//
// A Logger owns an output, a formatter and a level. An Entry is a logger plus fields
// bound to it; components log through an Entry:
//
//   static const log::Entry kLog = log::GetLoggerForModule("sync");
//   kLog.Info("started", {{"peers", 3}});     // [2024-05-01 12:00:00]  INFO [sync] started peers=3
//   kLog.Debugf("block {} from {}", h, peer);  // formatted only when debug is enabled
//
// A line below the logger's level costs one relaxed atomic load and formats nothing: the
// level test runs before any field is read or any format argument is touched. See
// field.h for how secrets are kept out of lines.
//
// A line that outside input can trigger once per message (a peer's bad frame, a refused
// request) goes through Limited, with the key whose budget it spends (the peer, the kind
// of message):
//
//   kLog.Limited(peer_id).Warn("dropped a bad frame", {{"peer", peer_id}});
//
// Each key of a logger writes its first few lines, then one per interval (the logger's
// sync::LineLimiter, at its defaults: 5 lines, then one a minute); the line written after
// some were held back carries their count in a field "suppressed". A line below the level
// spends nothing. Fatal and panic lines are never limited: they end the process or the task.
//
// GetLoggerForModule makes a new logger writing to standard error at info level with the
// module's terminal layout ("[YYYY-MM-DD HH:MM:SS]" local time, forced even into files,
// colours only on a terminal), and installs the same layout on the standard logger, which
// packages without a module logger use with a "prefix" field of their own. The level comes
// from a module level table that nothing in the suite fills, so module loggers log at info.
//
// Thread safety: every method may be called from any thread; a logger writes one whole
// line at a time under its own lock.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "chain/log/field.h"
#include "chain/log/level.h"
#include "chain/log/output.h"
#include "chain/log/text_formatter.h"
#include "platform/sync/line_limiter.h"

namespace corvex::log {

// Thrown after a panic-level line is written.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Makes a PanicError that no one catches end the process the way a panic on the main
// thread does, on whatever thread it was thrown: the streams are flushed and the status is
// 2, instead of std::terminate's abort. Any other uncaught exception still goes to the
// terminate handler that was installed before. Each program calls it once, first thing in
// main.
void EndProcessOnUncaughtPanic();

class Logger {
 public:
  Logger(std::shared_ptr<Output> out, std::shared_ptr<TextFormatter> formatter,
         Level level = Level::kInfo);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool Enabled(Level l) const noexcept {
    return static_cast<int>(l) <= level_.load(std::memory_order_relaxed);
  }
  void SetLevel(Level l) { level_.store(static_cast<int>(l), std::memory_order_relaxed); }
  Level GetLevel() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  void SetFormatter(std::shared_ptr<TextFormatter> f);
  std::shared_ptr<TextFormatter> GetFormatter() const;
  void SetOutput(std::shared_ptr<Output> out);

  // Formats and writes one line whatever the level; then a fatal line ends the process
  // with status 1 and a panic line throws PanicError.
  void Write(Level l, std::string_view message, std::span<const Field> fields);

  // The budgets of the lines written through Entry::Limited (SetOptions to change the
  // defaults).
  sync::LineLimiter& limiter() { return limiter_; }

 private:
  std::atomic<int> level_;
  mutable std::mutex mu_;
  std::shared_ptr<Output> out_;
  std::shared_ptr<TextFormatter> formatter_;
  sync::LineLimiter limiter_;
};

class LimitedEntry;

// The level calls of Entry and LimitedEntry, over the Log and Logf of D.
template <class D>
class LevelCalls {
 public:
  using Fields = std::initializer_list<Field>;

  void Trace(std::string_view msg, Fields f = {}) const { Self().Log(Level::kTrace, msg, f); }
  void Debug(std::string_view msg, Fields f = {}) const { Self().Log(Level::kDebug, msg, f); }
  void Info(std::string_view msg, Fields f = {}) const { Self().Log(Level::kInfo, msg, f); }
  void Warn(std::string_view msg, Fields f = {}) const { Self().Log(Level::kWarn, msg, f); }
  void Error(std::string_view msg, Fields f = {}) const { Self().Log(Level::kError, msg, f); }

  template <class... A>
  void Tracef(fmt::format_string<A...> s, A&&... a) const {
    Self().Logf(Level::kTrace, s, std::forward<A>(a)...);
  }
  template <class... A>
  void Debugf(fmt::format_string<A...> s, A&&... a) const {
    Self().Logf(Level::kDebug, s, std::forward<A>(a)...);
  }
  template <class... A>
  void Infof(fmt::format_string<A...> s, A&&... a) const {
    Self().Logf(Level::kInfo, s, std::forward<A>(a)...);
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> s, A&&... a) const {
    Self().Logf(Level::kWarn, s, std::forward<A>(a)...);
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> s, A&&... a) const {
    Self().Logf(Level::kError, s, std::forward<A>(a)...);
  }

 private:
  const D& Self() const { return static_cast<const D&>(*this); }
};

class Entry : public LevelCalls<Entry> {
 public:
  explicit Entry(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}

  // A new entry with one more bound field (a later field of the same key replaces it).
  Entry WithField(std::string_view key, FieldValue value) const;
  Entry WithFields(Fields fields) const;

  bool Enabled(Level l) const noexcept { return logger_->Enabled(l); }
  Logger& logger() const { return *logger_; }

  // This entry's lines, each spending the budget of `key` (see above). The result refers to
  // this entry and to the key's text: use it within the statement, as
  // `kLog.Limited(key).Warn(...)`.
  LimitedEntry Limited(std::string_view key) const;

  [[noreturn]] void Fatal(std::string_view msg, Fields f = {}) const;
  [[noreturn]] void Panic(std::string_view msg, Fields f = {}) const;
  template <class... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> s, A&&... a) const {
    Fatal(fmt::format(s, std::forward<A>(a)...));
  }

  void Log(Level l, std::string_view msg, Fields f) const {
    if (logger_->Enabled(l)) Emit(l, msg, {f.begin(), f.size()});
  }
  template <class... A>
  void Logf(Level l, fmt::format_string<A...> s, A&&... a) const {
    static_assert((!kIsLogSecret<A> && ...),
                  "a secret reaches a log line only through log::Reveal");
    if (logger_->Enabled(l)) Emit(l, fmt::format(s, std::forward<A>(a)...), {});
  }

 private:
  struct Bound {
    std::string key;
    std::string text;
    bool is_text;
    bool revealed;
  };
  friend class LimitedEntry;
  void Emit(Level l, std::string_view msg, std::span<const Field> f) const;
  // Emit, with a field "suppressed" when lines were held back before this one.
  void EmitCounted(Level l, std::string_view msg, std::span<const Field> f,
                   uint64_t suppressed) const;

  std::shared_ptr<Logger> logger_;
  std::shared_ptr<const std::vector<Bound>> bound_;
};

// The lines of an Entry under the budget of one key; made by Entry::Limited. Fatal and
// panic lines are never limited, so it has none.
class LimitedEntry : public LevelCalls<LimitedEntry> {
 public:
  // The level first, then the budget, and only then is anything formatted.
  void Log(Level l, std::string_view msg, Fields f) const {
    if (!entry_.Enabled(l)) return;
    if (auto a = Admit(); a.write) entry_.EmitCounted(l, msg, {f.begin(), f.size()}, a.suppressed);
  }
  template <class... A>
  void Logf(Level l, fmt::format_string<A...> s, A&&... a) const {
    static_assert((!kIsLogSecret<A> && ...),
                  "a secret reaches a log line only through log::Reveal");
    if (!entry_.Enabled(l)) return;
    if (auto ad = Admit(); ad.write) {
      entry_.EmitCounted(l, fmt::format(s, std::forward<A>(a)...), {}, ad.suppressed);
    }
  }

 private:
  friend class Entry;
  LimitedEntry(const Entry& entry, std::string_view key) : entry_(entry), key_(key) {}
  LimitedEntry(const LimitedEntry&) = default;
  sync::LineLimiter::Admission Admit() const { return entry_.logger().limiter().Admit(key_); }

  const Entry& entry_;
  std::string_view key_;
};

inline LimitedEntry Entry::Limited(std::string_view key) const { return LimitedEntry(*this, key); }

// The process's standard logger (standard error, info level, the default formatter until
// GetLoggerForModule installs the module layout) and an entry over it with no fields.
std::shared_ptr<Logger> StandardLogger();
Entry Standard();

// A new logger for `module` whose lines carry the field "prefix" = module.
Entry GetLoggerForModule(std::string_view module);

// The module level table: module name, or "*" for every other module, to a level word.
// Nothing in the suite fills it; it stays empty unless a program sets it.
void SetLogLevels(std::map<std::string, std::string> table);

// The module layout's formatter: full local time "%Y-%m-%d %H:%M:%S", terminal layout
// forced.
std::shared_ptr<TextFormatter> NewModuleFormatter();

}  // namespace corvex::log
