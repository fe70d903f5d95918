/*
 * Merges an entry's bound fields with those of a call and passes them to Logger::Write, which
 * formats and writes the line under the logger's lock, then exits or throws for fatal and panic.
 * Binding a field makes a new entry over the same logger, so a change of level, formatter or
 * output reaches both. The module level table is read once, when a logger is made, so SetLogLevels
 * has to run before GetLoggerForModule.
 */
#include "chain/log/logger.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace corvex::log {

namespace {

// A fatal line ends the process at once: the streams are flushed, and no static destructor
// runs, since the program's other threads are still at work and would meet destroyed
// objects (a start that fails while the node's tasks run must exit, not crash).
[[noreturn]] void ExitAfterFatal() {
  // std::_Exit need not write out stdio buffers, so the flush comes first.
  std::fflush(nullptr);
  std::_Exit(1);
}

std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void TerminateOnPanic() {
  // Null when std::terminate was called without an exception in flight; the previous handler then
  // takes over.
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const PanicError&) {
      // The panic line is written already.
      std::fflush(nullptr);
      std::_Exit(2);
    } catch (...) {
    }
  }
  if (previous_terminate) previous_terminate();
  std::abort();
}

}  // namespace

void EndProcessOnUncaughtPanic() {
  std::terminate_handler was = std::set_terminate(TerminateOnPanic);
  // On a second call the handler found is TerminateOnPanic itself; saving it would make it call
  // itself without end.
  if (was != TerminateOnPanic) previous_terminate = was;
}

Logger::Logger(std::shared_ptr<Output> out, std::shared_ptr<TextFormatter> formatter, Level level)
    : level_(static_cast<int>(level)), out_(std::move(out)), formatter_(std::move(formatter)) {}

void Logger::SetFormatter(std::shared_ptr<TextFormatter> f) {
  std::lock_guard<std::mutex> lock(mu_);
  formatter_ = std::move(f);
}

std::shared_ptr<TextFormatter> Logger::GetFormatter() const {
  std::lock_guard<std::mutex> lock(mu_);
  return formatter_;
}

void Logger::SetOutput(std::shared_ptr<Output> out) {
  std::lock_guard<std::mutex> lock(mu_);
  out_ = std::move(out);
}

void Logger::Write(Level l, std::string_view message, std::span<const Field> fields) {
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The time is taken under the lock, so lines are stamped in the order they are written.
    Record r{std::chrono::system_clock::now(), l, message, fields, out_.get()};
    formatter_->FormatTo(r, &line);
    out_->Write(line);
  }
  if (l == Level::kFatal) ExitAfterFatal();
  if (l == Level::kPanic) throw PanicError(std::string(message));
}

Entry Entry::WithField(std::string_view key, FieldValue value) const {
  return WithFields({{key, value}});
}

Entry Entry::WithFields(Fields fields) const {
  // A copy, since other entries may share the old vector.
  auto next = std::make_shared<std::vector<Bound>>(bound_ ? *bound_ : std::vector<Bound>{});
  for (const auto& f : fields) {
    Bound b{std::string(f.key), {}, f.value.IsText(), f.value.revealed()};
    // The text is made now because a value can refer to the caller's data, which the entry may
    // outlive.
    f.value.AppendTo(&b.text);
    std::erase_if(*next, [&](const Bound& o) { return o.key == b.key; });
    next->push_back(std::move(b));
  }
  Entry e(logger_);
  e.bound_ = std::move(next);
  return e;
}

void Entry::Emit(Level l, std::string_view msg, std::span<const Field> f) const {
  std::vector<Field> all;
  all.reserve((bound_ ? bound_->size() : 0) + f.size());
  if (bound_) {
    for (const auto& b : *bound_) {
      // A field of this call hides the bound one of the same key, for this line only.
      bool replaced =
          std::any_of(f.begin(), f.end(), [&](const Field& c) { return c.key == b.key; });
      if (!replaced) all.push_back({b.key, FieldValue::Formatted(b.text, b.is_text, b.revealed)});
    }
  }
  all.insert(all.end(), f.begin(), f.end());
  logger_->Write(l, msg, all);
}

void Entry::EmitCounted(Level l, std::string_view msg, std::span<const Field> f,
                        uint64_t suppressed) const {
  if (suppressed == 0) return Emit(l, msg, f);
  std::vector<Field> with(f.begin(), f.end());
  with.push_back({"suppressed", suppressed});
  Emit(l, msg, with);
}

void Entry::Fatal(std::string_view msg, Fields f) const {
  Emit(Level::kFatal, msg,
       {f.begin(), f.size()});  // fatal lines are written at every level, then exit
  // Not reached, as Write has already exited; it keeps the promise of [[noreturn]].
  ExitAfterFatal();
}

void Entry::Panic(std::string_view msg, Fields f) const {
  Emit(Level::kPanic, msg, {f.begin(), f.size()});
  throw PanicError(std::string(msg));
}

namespace {

std::mutex& TableMu() {
  // Never deleted, so loggers can still be made while static objects are constructed or destroyed.
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<std::string, std::string>& Table() {
  static auto* t = new std::map<std::string, std::string>;
  return *t;
}

}  // namespace

std::shared_ptr<Logger> StandardLogger() {
  static auto* logger = new std::shared_ptr<Logger>(
      std::make_shared<Logger>(Stderr(), std::make_shared<TextFormatter>(), Level::kInfo));
  return *logger;
}

Entry Standard() { return Entry(StandardLogger()); }

void SetLogLevels(std::map<std::string, std::string> table) {
  std::lock_guard<std::mutex> lock(TableMu());
  Table() = std::move(table);
}

std::shared_ptr<TextFormatter> NewModuleFormatter() {
  auto f = std::make_shared<TextFormatter>();
  f->TimestampFormat = "%Y-%m-%d %H:%M:%S";
  f->FullTimestamp = true;
  f->ForceFormatting = true;
  return f;
}

Entry GetLoggerForModule(std::string_view module) {
  auto formatter = NewModuleFormatter();
  // The standard logger and the new one share this formatter object, so a change to it shows in
  // both.
  StandardLogger()->SetFormatter(formatter);
  auto logger = std::make_shared<Logger>(Stderr(), formatter, Level::kInfo);
  std::string word;
  {
    std::lock_guard<std::mutex> lock(TableMu());
    auto& t = Table();
    // An exact name wins over "*" even when its word sets no level; the logger then stays at info.
    if (auto it = t.find(std::string(module)); it != t.end()) {
      word = it->second;
    } else if (auto star = t.find("*"); star != t.end()) {
      word = star->second;
    }
  }
  if (auto level = TableLevel(word)) logger->SetLevel(*level);
  return Entry(logger).WithField("prefix", module);
}

}  // namespace corvex::log
