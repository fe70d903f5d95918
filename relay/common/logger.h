// Logger: the relay node's named loggers, and the process-wide registry they live in.
//
// Every module logs through a logger named for it ("API", "Media", "Pubsub", ...). All
// loggers of one name share one level, held by the registry; a logger made before or
// after a level change sees it. An entry below its logger's level reaches no output, and
// costs one relaxed atomic load: nothing is formatted.
//
//   static const common::Logger kLog("Media");
//   kLog.Info("RTMP Server listening on rtmp://", addr);    // plain: operands joined
//   kLog.Errorf("Dozize: error decoding peer id: {}", err);  // formatted (fmt template)
//
// Plain calls join their operands as Go's Sprint does: texts are written as they are and
// a space goes between two neighbouring operands only when neither is a text. An entry
// is first written to the console output (standard error, unless turned off) in the
// colourised line of ConsoleLine, then handed to the entry hook (SetEntryHook), which
// SetupLog (setup_log.h) points at the log ring and the GELF collector.
//
// Secrets: an operand or format argument whose type declares itself a secret
// (log::IsLogSecret, chain/log/field.h) does not compile; it reaches a line only through
// log::Reveal. No relay-node line may carry a mnemonic, password, private key or key-file
// text: lines leave the host in clear.
//
// A line that outside input can trigger once per message (a peer's bad frame, a refused
// stream) goes through Limited, with the key whose budget it spends (the peer, the kind of
// message):
//
//   kLog.Limited(peer).Warnf("Pubsub: dropped a bad frame from {}", peer);
//
// Each key of a logger name writes its first few lines, then one per interval (the name's
// sync::LineLimiter, at its defaults: 5 lines, then one a minute); the line written after
// some were held back ends with their count, " (12 similar lines suppressed)". An entry
// below the level spends nothing, and one held back is not formatted.
//
// A panic entry throws log::PanicError after being written, and a fatal entry ends the
// process with status 1 after being written; both are written whatever the logger's level,
// so that the program never stops without saying why.
//
// Thread safety: every function and method may be called from any thread. The console
// writer and the hook are meant to be set during start-up; they may be replaced later
// (tests do), and an entry then uses either the old or the new one.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "chain/log/field.h"
#include "platform/error/error.h"
#include "platform/sync/line_limiter.h"
#include "relay/common/level.h"

namespace corvex::relay::common {

// One entry as the outputs see it; the views live for the call only.
struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string_view logger;
  std::string_view message;
  std::string_view file;  // the caller's source file, as the compiler names it
  unsigned line = 0;
};

using EntryHook = std::function<void(const Entry&)>;
using ConsoleWriter = std::function<void(std::string_view line)>;

// --- levels ---
// Sets every logger that exists and every logger made later.
void SetAllLevels(Level l);
// Sets the loggers of `name`; false when no logger of that name exists.
bool SetLoggerLevel(std::string_view name, Level l);
std::optional<Level> LoggerLevel(std::string_view name);
std::vector<std::string> LoggerNames();

// --- outputs ---
void SetConsoleEnabled(bool enabled);
// Where console lines go; an empty function restores standard error.
void SetConsoleWriter(ConsoleWriter writer);
// Called for every written entry after the console; an empty function removes it.
void SetEntryHook(EntryHook hook);

// The console line of an entry: ISO 8601 local time with milliseconds and the zone
// ("2024-03-14T09:26:53.120+0100", "Z" for UTC), the level in capitals in its terminal
// colour (debug magenta, info blue, warn yellow, error and above red), the logger's name,
// the caller as "folder/file:line" and the message, separated by tabs, with a line feed.
std::string ConsoleLine(const Entry& e);

namespace detail {

struct Core;

// Where a log call is: filled in at the call site by default arguments (std::source_location
// is not in every compiler the suite builds with).
struct CallSite {
  const char* file;
  unsigned line;
};

// What may be an operand or a format argument: anything but a type that declares itself
// a secret.
template <class T>
concept Loggable = !log::kIsLogSecret<T>;

// One operand of a plain call, not yet turned into text.
class Operand {
 public:
  // A secret type matches no constructor: it reaches a line only through log::Reveal.
  template <class T>
  requires(!log::kIsLogSecret<T>) Operand(const T& v)
      : p_(&v), append_(&AppendOf<T>), is_text_(kIsText<T>) {}
  void AppendTo(std::string* out) const { append_(p_, out); }
  bool is_text() const { return is_text_; }

 private:
  template <class T>
  static constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;
  template <class T>
  static void AppendOf(const void* p, std::string* out) {
    const T& v = *static_cast<const T*>(p);
    if constexpr (kIsText<T>) {
      out->append(std::string_view(v));
    } else if constexpr (std::is_same_v<T, corvex::Error>) {
      out->append(v.message());
    } else {
      fmt::format_to(std::back_inserter(*out), "{}", v);
    }
  }
  const void* p_;
  void (*append_)(const void*, std::string*);
  bool is_text_;
};

// The first operand of a plain call; it also records where the call is.
class FirstOperand : public Operand {
 public:
  template <class T>
  requires(!log::kIsLogSecret<T>) FirstOperand(const T& v, const char* file = __builtin_FILE(),
                                               unsigned line = __builtin_LINE())
      : Operand(v), loc_{file, line} {}
  const CallSite& loc() const { return loc_; }

 private:
  CallSite loc_;
};

// Format arguments as fmt sees them: an Error by its message, anything else as it is.
template <class T>
using ShownT =
    std::conditional_t<std::is_same_v<std::remove_cvref_t<T>, corvex::Error>, std::string_view, T>;
template <class T>
decltype(auto) Show(T&& v) {
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, corvex::Error>) {
    return std::string_view(v.message());
  } else {
    return std::forward<T>(v);
  }
}

// The template of a formatted call, checked at compile time, and where the call is.
template <class... A>
struct FormatAt {
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval FormatAt(const S& s, const char* file = __builtin_FILE(),
                     unsigned line = __builtin_LINE())
      : str(s), loc{file, line} {}
  fmt::format_string<A...> str;
  CallSite loc;
};

std::string Join(const FirstOperand& first, std::initializer_list<Operand> rest);

}  // namespace detail

class LimitedLogger;

class Logger {
 public:
  // The logger of `name`, registered (at the level of that name, or the level for new
  // loggers) on first use of the name.
  explicit Logger(std::string_view name);

  const std::string& name() const;
  Level level() const;
  bool Enabled(Level l) const noexcept;

  // An entry at panic or fatal level is written whatever the logger's level, and then ends
  // the calling task (it throws) or the process: the caller relies on not going on.
  template <detail::Loggable... A>
  void Log(Level l, detail::FirstOperand first, const A&... rest) const {
    if (Enabled(l) || Ends(l))
      Emit(l, first.loc(), detail::Join(first, {detail::Operand(rest)...}));
  }
  template <detail::Loggable... A>
  void Logf(Level l, detail::FormatAt<detail::ShownT<A>...> f, A&&... a) const {
    if (Enabled(l) || Ends(l))
      Emit(l, f.loc, fmt::format(f.str, detail::Show(std::forward<A>(a))...));
  }

#define CORVEX_RELAY_LOG_LEVEL(Name, Lvl, Attr)                                 \
  template <detail::Loggable... A>                                              \
  Attr void Name(detail::FirstOperand first, const A&... rest) const {          \
    Log(Lvl, std::move(first), rest...);                                        \
    if constexpr (Ends(Lvl)) Unreachable();                                     \
  }                                                                             \
  template <detail::Loggable... A>                                              \
  Attr void Name##f(detail::FormatAt<detail::ShownT<A>...> f, A&&... a) const { \
    Logf<A...>(Lvl, std::move(f), std::forward<A>(a)...);                       \
    if constexpr (Ends(Lvl)) Unreachable();                                     \
  }
  CORVEX_RELAY_LOG_LEVEL(Debug, Level::kDebug, )
  CORVEX_RELAY_LOG_LEVEL(Info, Level::kInfo, )
  CORVEX_RELAY_LOG_LEVEL(Warn, Level::kWarn, )
  CORVEX_RELAY_LOG_LEVEL(Error, Level::kError, )
  CORVEX_RELAY_LOG_LEVEL(DPanic, Level::kDPanic, )
  CORVEX_RELAY_LOG_LEVEL(Panic, Level::kPanic, [[noreturn]])
  CORVEX_RELAY_LOG_LEVEL(Fatal, Level::kFatal, [[noreturn]])
#undef CORVEX_RELAY_LOG_LEVEL

  // Writes one entry whatever the level, then throws for panic and exits for fatal.
  void Write(Level l, const detail::CallSite& loc, std::string_view message) const;

  // This logger's entries, each spending the budget of `key` (see above). The result refers
  // to this logger and to the key's text: use it within the statement, as
  // `kLog.Limited(key).Warn(...)`.
  LimitedLogger Limited(std::string_view key) const;
  // The budgets of the entries written through Limited, shared by the loggers of this name.
  sync::LineLimiter& limiter() const;

 private:
  friend class LimitedLogger;
  // Write, with the count of the entries held back before this one.
  void WriteCounted(Level l, const detail::CallSite& loc, std::string message,
                    uint64_t suppressed) const;
  // Write when the level lets the entry through, and always for panic and fatal (which
  // Write then ends).
  void Emit(Level l, const detail::CallSite& loc, std::string_view message) const;
  [[noreturn]] static void Unreachable();
  [[noreturn]] static void Exit();
  detail::Core* core_;  // owned by the registry, which lives until the process ends
};

// The entries of a Logger under the budget of one key; made by Logger::Limited. Panic and
// fatal entries are never limited, so it has none.
class LimitedLogger {
 public:
#define CORVEX_RELAY_LIMITED_LEVEL(Name, Lvl)                                                   \
  template <detail::Loggable... A>                                                              \
  void Name(detail::FirstOperand first, const A&... rest) const {                               \
    if (!logger_.Enabled(Lvl)) return;                                                          \
    if (auto a = logger_.limiter().Admit(key_); a.write) {                                      \
      logger_.WriteCounted(Lvl, first.loc(), detail::Join(first, {detail::Operand(rest)...}),   \
                           a.suppressed);                                                       \
    }                                                                                           \
  }                                                                                             \
  template <detail::Loggable... A>                                                              \
  void Name##f(detail::FormatAt<detail::ShownT<A>...> f, A&&... a) const {                      \
    if (!logger_.Enabled(Lvl)) return;                                                          \
    if (auto ad = logger_.limiter().Admit(key_); ad.write) {                                    \
      logger_.WriteCounted(Lvl, f.loc, fmt::format(f.str, detail::Show(std::forward<A>(a))...), \
                           ad.suppressed);                                                      \
    }                                                                                           \
  }
  CORVEX_RELAY_LIMITED_LEVEL(Debug, Level::kDebug)
  CORVEX_RELAY_LIMITED_LEVEL(Info, Level::kInfo)
  CORVEX_RELAY_LIMITED_LEVEL(Warn, Level::kWarn)
  CORVEX_RELAY_LIMITED_LEVEL(Error, Level::kError)
#undef CORVEX_RELAY_LIMITED_LEVEL

 private:
  friend class Logger;
  LimitedLogger(const Logger& logger, std::string_view key) : logger_(logger), key_(key) {}
  LimitedLogger(const LimitedLogger&) = default;

  const Logger& logger_;
  std::string_view key_;
};

inline LimitedLogger Logger::Limited(std::string_view key) const {
  return LimitedLogger(*this, key);
}

}  // namespace corvex::relay::common
