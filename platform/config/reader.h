// Reader: the one layered configuration reader of every program of the suite.
//
// A key resolves to the first source that holds a value for it:
//   1. a value set explicitly by the program (Set);
//   2. a command-line flag bound to the key that the command line gave (SetFlag, or
//      BindFlag in flags.h);
//   3. the environment variable named after the key: upper case, "." replaced by "_",
//      behind the prefix and an underscore when a prefix is set (SetEnvPrefix("FLARN")
//      reads `network.port` from FLARN_NETWORK_PORT). An empty variable counts as unset.
//      The environment is read at each lookup, so a variable set for a launcher also
//      reaches the programs it starts;
//   4. the file "config" (config_file.h) found by ReadInConfig in the search folders;
//   5. the default registered in code (SetDefault; a later default replaces an earlier).
// Keys match without regard to letter case, since the environment loses it.
//
// Programs only register their defaults and read keys where they use them:
//
//   auto& cfg = config::Global();
//   cfg.SetDefault("p2p.port", 50001);
//   cfg.AddConfigPath(dir);
//   if (auto path = cfg.ReadInConfig()) fmt::print("Using config file: {}\n", *path);
//   uint16_t port = cfg.GetInt("p2p.port");
//
// The getters convert as conversions.h says; a value that does not convert reads as the
// type's zero value, and the TryGet forms give the error instead. No method logs, and no
// error or DebugString ever shows the value of a key that IsSecretName calls secret.
//
// Thread safety: every method may be called from any thread; lookups take a shared lock.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config/value.h"
#include "platform/error/error.h"

namespace corvex::config {

enum class Source { kNone, kDefault, kFile, kEnvironment, kFlag, kSet };
std::string_view SourceName(Source s);

class Reader {
 public:
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // --- set-up ---
  void SetDefault(std::string_view key, Value v);
  // The environment prefix without its underscore; empty for none.
  void SetEnvPrefix(std::string prefix);
  // A folder searched for the file "config", in the order added.
  void AddConfigPath(std::string dir);
  // Finds and reads the file; gives its path. A missing or unreadable file gives an
  // error and leaves every earlier value in force.
  Expected<std::string> ReadInConfig();
  // Reads one given file, whatever its name; its extension names the format.
  Expected<std::string> ReadConfigFile(const std::string& path);
  // A flag that the command line gave for `key`.
  void SetFlag(std::string_view key, std::string value);
  // An explicit value that overrides every source.
  void Set(std::string_view key, Value v);

  // --- lookups ---
  // The variable that the environment layer reads for `key`.
  std::string EnvName(std::string_view key) const;
  bool IsSet(std::string_view key) const;
  Source SourceOf(std::string_view key) const;
  // The winning value as its source holds it.
  Value Get(std::string_view key) const;
  // The path of the file read, or empty.
  std::string ConfigFileUsed() const;

  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  int64_t GetInt(std::string_view key) const;
  uint64_t GetUint(std::string_view key) const;
  double GetDouble(std::string_view key) const;
  Duration GetDuration(std::string_view key) const;
  StringList GetStringList(std::string_view key) const;

  Expected<std::string> TryGetString(std::string_view key) const;
  Expected<bool> TryGetBool(std::string_view key) const;
  Expected<int64_t> TryGetInt(std::string_view key) const;
  Expected<uint64_t> TryGetUint(std::string_view key) const;
  Expected<double> TryGetDouble(std::string_view key) const;
  Expected<Duration> TryGetDuration(std::string_view key) const;
  Expected<StringList> TryGetStringList(std::string_view key) const;

  // Every key known to any source, folded, sorted.
  std::vector<std::string> AllKeys() const;
  // One line per key, "key = value (source)", with secret values redacted: the only
  // form in which settings may be shown or logged.
  std::string DebugString() const;

 private:
  struct Winner {
    Value value;
    Source source = Source::kNone;
  };
  Winner Resolve(std::string_view key) const;
  template <class T, class Conv>
  Expected<T> TryGet(std::string_view key, Conv conv) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, Value, std::less<>> defaults_, file_, flags_, set_;
  std::vector<std::string> paths_;
  std::string env_prefix_;
  std::string file_used_;
};

// The process-wide reader that programs and libraries register their keys with.
Reader& Global();

}  // namespace corvex::config
