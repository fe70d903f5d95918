/*
 * Holds settings in layers and answers a lookup from the strongest one that has the key: set,
 * flag, environment, file, then default. Setters fold the key and fill one layer; Resolve folds
 * the same way and picks the winner, and the typed getters convert it at read time. The layers,
 * prefix, search paths and file name share the lock mu_, and no method holds it while calling
 * another that takes it. Search paths must be added before ReadInConfig, while the environment is
 * read afresh on each lookup.
 */
#include "platform/config/reader.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/config/config_file.h"
#include "platform/config/conversions.h"
#include "platform/config/secret_name.h"

namespace corvex::config {

namespace fs = std::filesystem;

std::string_view SourceName(Source s) {
  switch (s) {
    case Source::kNone:
      return "unset";
    case Source::kDefault:
      return "default";
    case Source::kFile:
      return "file";
    case Source::kEnvironment:
      return "environment";
    case Source::kFlag:
      return "flag";
    case Source::kSet:
      return "set";
  }
  return "unset";
}

void Reader::SetDefault(std::string_view key, Value v) {
  std::unique_lock lock(mu_);
  defaults_[FoldKey(key)] = std::move(v);
}

void Reader::SetEnvPrefix(std::string prefix) {
  std::unique_lock lock(mu_);
  env_prefix_ = std::move(prefix);
}

void Reader::AddConfigPath(std::string dir) {
  std::unique_lock lock(mu_);
  paths_.push_back(std::move(dir));
}

// The value stays text until a getter converts it, so a malformed flag is reported on reading, not
// here.
void Reader::SetFlag(std::string_view key, std::string value) {
  std::unique_lock lock(mu_);
  flags_[FoldKey(key)] = Value(std::move(value));
}

void Reader::Set(std::string_view key, Value v) {
  std::unique_lock lock(mu_);
  set_[FoldKey(key)] = std::move(v);
}

std::string Reader::ConfigFileUsed() const {
  std::shared_lock lock(mu_);
  return file_used_;
}

// The file is read and parsed before the lock is taken, so lookups are not held up, and a failure
// leaves the earlier file layer in place. Success replaces that layer whole; keys missing from the
// new file do not survive from the old one.
Expected<std::string> Reader::ReadConfigFile(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  // extension() keeps the dot, which FormatForExtension does not expect.
  if (!ext.empty()) ext.erase(0, 1);
  auto format = FormatForExtension(ext);
  if (!format) return Fail(format.error());
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error(fmt::format("config: cannot open {}", path)));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Fail(Error(fmt::format("config: cannot read {}", path)));
  auto parsed = ParseConfigText(buf.str(), *format);
  if (!parsed) {
    return Fail(
        Error::Wrap(parsed.error(), fmt::format("{} in {}", parsed.error().message(), path)));
  }
  std::unique_lock lock(mu_);
  file_ = std::move(*parsed);
  file_used_ = path;
  return path;
}

Expected<std::string> Reader::ReadInConfig() {
  std::vector<std::string> paths;
  {
    // Works on a copy because ReadConfigFile takes the same lock exclusively and would block if it
    // were still held here.
    std::shared_lock lock(mu_);
    paths = paths_;
  }
  std::string searched;
  for (const auto& dir : paths) {
    for (auto ext : kFileExtensions) {
      fs::path p = fs::path(dir) / fmt::format("config.{}", ext);
      std::error_code ec;
      // The first file found ends the search, even if it then fails to parse. Directory order
      // comes before extension order: a config.yml in the first directory beats a config.json in
      // the second.
      if (fs::is_regular_file(p, ec)) return ReadConfigFile(p.string());
    }
    searched += searched.empty() ? dir : ", " + dir;
  }
  return Fail(Error(fmt::format(
      "config: no file named \"config\" (.json, .toml, .yaml, .yml) in [{}]", searched)));
}

// With the prefix "APP", "p2p.maxnumpeers" becomes "APP_P2P_MAXNUMPEERS". The prefix is used as
// given, without upper-casing.
std::string Reader::EnvName(std::string_view key) const {
  std::string name;
  {
    std::shared_lock lock(mu_);
    if (!env_prefix_.empty()) name = env_prefix_ + "_";
  }
  for (char c : key) {
    name.push_back(c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return name;
}

Reader::Winner Reader::Resolve(std::string_view key) const {
  std::string folded = FoldKey(key);
  // Built before the lock below, since EnvName locks mu_ itself.
  std::string env = EnvName(key);
  std::shared_lock lock(mu_);
  if (auto it = set_.find(folded); it != set_.end()) return {it->second, Source::kSet};
  if (auto it = flags_.find(folded); it != flags_.end()) return {it->second, Source::kFlag};
  // An empty variable counts as not given, so the file or default shows through; an empty flag, in
  // contrast, still wins.
  if (const char* v = std::getenv(env.c_str()); v != nullptr && *v != '\0') {
    return {Value(std::string(v)), Source::kEnvironment};
  }
  if (auto it = file_.find(folded); it != file_.end()) return {it->second, Source::kFile};
  if (auto it = defaults_.find(folded); it != defaults_.end()) {
    return {it->second, Source::kDefault};
  }
  return {};
}

bool Reader::IsSet(std::string_view key) const { return Resolve(key).source != Source::kNone; }
Source Reader::SourceOf(std::string_view key) const { return Resolve(key).source; }
Value Reader::Get(std::string_view key) const { return Resolve(key).value; }

// Converts the winning value and, on failure, names its source and key. Text "maybe" from the
// environment for the bool key "p2p.on" gives: config: environment value of p2p.on "maybe" is not
// a boolean.
template <class T, class Conv>
Expected<T> Reader::TryGet(std::string_view key, Conv conv) const {
  Winner w = Resolve(key);
  auto out = conv(w.value);
  if (out) return out;
  std::string shown;
  // The value is quoted only when the key's name does not mark it as secret. A list adds nothing,
  // as its text form is empty.
  if (!IsSecretName(key)) {
    if (auto text = ToString(w.value); text && !text->empty()) shown = fmt::format(" {:?}", *text);
  }
  return Fail(
      Error::Wrap(out.error(), fmt::format("config: {} value of {}{} is {}", SourceName(w.source),
                                           key, shown, out.error().message().substr(8))));
}

Expected<std::string> Reader::TryGetString(std::string_view key) const {
  return TryGet<std::string>(key, ToString);
}
Expected<bool> Reader::TryGetBool(std::string_view key) const { return TryGet<bool>(key, ToBool); }
Expected<int64_t> Reader::TryGetInt(std::string_view key) const {
  return TryGet<int64_t>(key, ToInt);
}
Expected<uint64_t> Reader::TryGetUint(std::string_view key) const {
  return TryGet<uint64_t>(key, ToUint);
}
Expected<double> Reader::TryGetDouble(std::string_view key) const {
  return TryGet<double>(key, ToDouble);
}
Expected<Duration> Reader::TryGetDuration(std::string_view key) const {
  return TryGet<Duration>(key, ToDuration);
}
Expected<StringList> Reader::TryGetStringList(std::string_view key) const {
  return TryGet<StringList>(key, ToStringList);
}

// The plain getters drop the error, so a malformed value reads the same as an unset one; use the
// TryGet forms where the difference matters.
std::string Reader::GetString(std::string_view key) const {
  return TryGetString(key).value_or(std::string());
}
bool Reader::GetBool(std::string_view key) const { return TryGetBool(key).value_or(false); }
int64_t Reader::GetInt(std::string_view key) const { return TryGetInt(key).value_or(0); }
uint64_t Reader::GetUint(std::string_view key) const { return TryGetUint(key).value_or(0); }
double Reader::GetDouble(std::string_view key) const { return TryGetDouble(key).value_or(0.0); }
Duration Reader::GetDuration(std::string_view key) const {
  return TryGetDuration(key).value_or(Duration(0));
}
StringList Reader::GetStringList(std::string_view key) const {
  return TryGetStringList(key).value_or(StringList{});
}

// Gives the folded keys once each, in sorted order. A key present only in the environment is not
// listed, because variables are looked up by name and never enumerated.
std::vector<std::string> Reader::AllKeys() const {
  std::set<std::string> keys;
  std::shared_lock lock(mu_);
  for (const auto* m : {&defaults_, &file_, &flags_, &set_}) {
    for (const auto& kv : *m) keys.insert(kv.first);
  }
  return {keys.begin(), keys.end()};
}

std::string Reader::DebugString() const {
  std::string out;
  for (const auto& key : AllKeys()) {
    Winner w = Resolve(key);
    std::string shown;
    // Tested before the value is looked at, so a secret stays hidden whatever its type; its source
    // is still printed.
    if (IsSecretName(key)) {
      shown = std::string(kRedacted);
    } else if (const auto* l = std::get_if<StringList>(&w.value.rep())) {
      shown = fmt::format("[{}]", fmt::join(*l, ", "));
    } else {
      shown = ToString(w.value).value_or(std::string());
    }
    out += fmt::format("{} = {} ({})\n", key, shown, SourceName(w.source));
  }
  return out;
}

Reader& Global() {
  static Reader* reader = new Reader();  // never destroyed: read until the very end
  return *reader;
}

}  // namespace corvex::config
