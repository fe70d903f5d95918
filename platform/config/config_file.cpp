#include "platform/config/config_file.h"

#include <fmt/format.h>
#include <toml++/toml.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

namespace corvex::config {

namespace {

using Map = std::map<std::string, Value, std::less<>>;

const Error ErrTooDeep(fmt::format("config: file nested deeper than {} levels", kMaxDepth));
const Error ErrNotTable("config: the top level of the file is not a table");

std::string Join(const std::string& prefix, std::string_view key) {
  return prefix.empty() ? FoldKey(key) : prefix + "." + FoldKey(key);
}

// JSON -------------------------------------------------------------------------------

bool JsonScalarText(const nlohmann::json& j, std::string* out) {
  if (j.is_string()) {
    *out = j.get<std::string>();
  } else if (j.is_boolean()) {
    *out = j.get<bool>() ? "true" : "false";
  } else if (j.is_number()) {
    *out = j.dump();
  } else {
    return false;
  }
  return true;
}

Status FlattenJson(const nlohmann::json& j, const std::string& prefix, int depth, Map* out) {
  if (depth > kMaxDepth) return Fail(ErrTooDeep);
  switch (j.type()) {
    case nlohmann::json::value_t::object:
      for (const auto& [k, v] : j.items()) {
        if (auto st = FlattenJson(v, Join(prefix, k), depth + 1, out); !st) return st;
      }
      return {};
    case nlohmann::json::value_t::array: {
      StringList list;
      for (const auto& item : j) {
        std::string text;
        if (!JsonScalarText(item, &text)) return {};  // not a list of scalars: no value
        list.push_back(std::move(text));
      }
      (*out)[prefix] = Value(std::move(list));
      return {};
    }
    case nlohmann::json::value_t::boolean:
      (*out)[prefix] = Value(j.get<bool>());
      return {};
    case nlohmann::json::value_t::number_integer:
      (*out)[prefix] = Value(j.get<int64_t>());
      return {};
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        (*out)[prefix] = Value(static_cast<int64_t>(u));
      } else {
        (*out)[prefix] = Value(std::to_string(u));
      }
      return {};
    }
    case nlohmann::json::value_t::number_float:
      (*out)[prefix] = Value(j.get<double>());
      return {};
    case nlohmann::json::value_t::string:
      (*out)[prefix] = Value(j.get<std::string>());
      return {};
    default:  // null, binary, discarded
      return {};
  }
}

Expected<Map> ParseJson(std::string_view text) {
  // The parser is iterative, so depth only matters to the flattening below, which
  // stops at kMaxDepth.
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // e.what() quotes the text it read; a file may hold passwords, so give the place only.
    return Fail(Error(fmt::format("config: invalid JSON at byte {}", e.byte)));
  } catch (const nlohmann::json::exception&) {
    // A number beyond the range of a double, for one.
    return Fail(Error("config: invalid JSON: a value out of range"));
  }
  if (!j.is_object()) return Fail(ErrNotTable);
  Map out;
  if (auto st = FlattenJson(j, "", 0, &out); !st) return Fail(st.error());
  return out;
}

// YAML -------------------------------------------------------------------------------

const Error ErrTooMany("config: the file expands to too many settings");

// Aliases let a small YAML file name the same table many times over; the budget keeps
// the flattened result in proportion to the bytes actually read.
Status FlattenYaml(const YAML::Node& n, const std::string& prefix, int depth, size_t* budget,
                   Map* out) {
  if (depth > kMaxDepth) return Fail(ErrTooDeep);
  if (*budget == 0) return Fail(ErrTooMany);
  --*budget;
  switch (n.Type()) {
    case YAML::NodeType::Map:
      for (const auto& kv : n) {
        if (!kv.first.IsScalar()) continue;  // a table as a key names no setting
        if (auto st =
                FlattenYaml(kv.second, Join(prefix, kv.first.Scalar()), depth + 1, budget, out);
            !st) {
          return st;
        }
      }
      return {};
    case YAML::NodeType::Sequence: {
      StringList list;
      for (const auto& item : n) {
        if (!item.IsScalar()) return {};
        if (*budget == 0) return Fail(ErrTooMany);
        --*budget;
        list.push_back(item.Scalar());
      }
      (*out)[prefix] = Value(std::move(list));
      return {};
    }
    case YAML::NodeType::Scalar:
      (*out)[prefix] = Value(n.Scalar());
      return {};
    default:  // null, undefined
      return {};
  }
}

Expected<Map> ParseYaml(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::DeepRecursion&) {
    return Fail(ErrTooDeep);
  } catch (const YAML::Exception& e) {
    // e.msg is the parser's fixed description; the file's text stays out of the error.
    return Fail(Error(fmt::format("config: invalid YAML at line {}, column {}: {}", e.mark.line + 1,
                                  e.mark.column + 1, e.msg)));
  }
  Map out;
  if (root.IsNull()) return out;
  if (!root.IsMap()) return Fail(ErrNotTable);
  try {
    size_t budget = 4 * text.size() + 1024;
    if (auto st = FlattenYaml(root, "", 0, &budget, &out); !st) return Fail(st.error());
  } catch (const YAML::Exception& e) {
    return Fail(Error(fmt::format("config: invalid YAML: {}", e.msg)));
  }
  return out;
}

// TOML -------------------------------------------------------------------------------

// A scalar as the text a list holds; false for a table or a list.
bool TomlScalarText(const toml::node& n, std::string* out) {
  if (auto s = n.as_string()) {
    *out = s->get();
  } else if (auto b = n.as_boolean()) {
    *out = b->get() ? "true" : "false";
  } else if (auto i = n.as_integer()) {
    *out = std::to_string(i->get());
  } else if (auto d = n.as_floating_point()) {
    *out = fmt::format("{}", d->get());
  } else if (n.is_date() || n.is_time() || n.is_date_time()) {
    std::ostringstream text;  // RFC 3339, as the file wrote it
    n.visit([&text](const auto& v) { text << v; });
    *out = text.str();
  } else {
    return false;
  }
  return true;
}

Status FlattenToml(const toml::node& n, const std::string& prefix, int depth, Map* out) {
  if (depth > kMaxDepth) return Fail(ErrTooDeep);
  if (auto t = n.as_table()) {
    for (const auto& [k, v] : *t) {
      if (auto st = FlattenToml(v, Join(prefix, k.str()), depth + 1, out); !st) return st;
    }
    return {};
  }
  if (auto a = n.as_array()) {
    StringList list;
    for (const auto& item : *a) {
      std::string text;
      if (!TomlScalarText(item, &text)) return {};  // not a list of scalars: no value
      list.push_back(std::move(text));
    }
    (*out)[prefix] = Value(std::move(list));
    return {};
  }
  if (auto s = n.as_string()) {
    (*out)[prefix] = Value(s->get());
  } else if (auto b = n.as_boolean()) {
    (*out)[prefix] = Value(b->get());
  } else if (auto i = n.as_integer()) {
    (*out)[prefix] = Value(i->get());
  } else if (auto d = n.as_floating_point()) {
    (*out)[prefix] = Value(d->get());
  } else if (std::string text; TomlScalarText(n, &text)) {
    (*out)[prefix] = Value(std::move(text));  // dates and times stay text
  }
  return {};
}

bool IsBareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The index just past the string that starts at t[i] (a quote): basic or literal, on one
// line or over several. An unterminated one ends at the end of its line, or of the text.
size_t SkipTomlString(std::string_view t, size_t i) {
  const char q = t[i];
  const bool basic = q == '"';
  if (t.substr(i, 3) == std::string(3, q)) {
    for (size_t j = i + 3; j < t.size(); ++j) {
      if (basic && t[j] == '\\') {
        ++j;
      } else if (t.substr(j, 3) == std::string(3, q)) {
        return j + 3;
      }
    }
    return t.size();
  }
  for (size_t j = i + 1; j < t.size(); ++j) {
    if (t[j] == '\n') return j;
    if (basic && t[j] == '\\') {
      ++j;
    } else if (t[j] == q) {
      return j + 1;
    }
  }
  return t.size();
}

// The most key parts joined by dots in a row anywhere in the text (comments and string
// contents left aside; a quoted part counts as one). Only keys join more than two parts
// (a float has two: 1.5), and the parser recurses once per part, so this bounds the
// nesting a file can ask for before the parser sees it.
size_t LongestDottedKey(std::string_view t) {
  size_t best = 0, run = 0;
  bool afterDot = false;
  auto part = [&] {
    run = afterDot ? run + 1 : 1;
    afterDot = false;
    best = std::max(best, run);
  };
  for (size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (c == '#') {
      while (i < t.size() && t[i] != '\n') ++i;
    } else if (c == '"' || c == '\'') {
      i = SkipTomlString(t, i);
      part();
    } else if (IsBareKeyChar(c)) {
      while (i < t.size() && IsBareKeyChar(t[i])) ++i;
      part();
    } else {
      if (c == '.' && run > 0 && !afterDot) {
        afterDot = true;
      } else if (c != ' ' && c != '\t') {
        run = 0;
        afterDot = false;
      }
      ++i;
    }
  }
  return best;
}

Expected<Map> ParseToml(std::string_view text) {
  // The parser recurses for each part of a dotted key, and a long enough key would run
  // it out of stack; nested arrays and inline tables it caps itself.
  if (LongestDottedKey(text) > static_cast<size_t>(kMaxDepth)) return Fail(ErrTooDeep);
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // The description may quote what it read; a file may hold passwords, so give the place.
    return Fail(Error(fmt::format("config: invalid TOML at line {}, column {}",
                                  e.source().begin.line, e.source().begin.column)));
  }
  Map out;
  if (auto st = FlattenToml(root, "", 0, &out); !st) return Fail(st.error());
  return out;
}

}  // namespace

std::string FoldKey(std::string_view key) {
  std::string out(key);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Expected<FileFormat> FormatForExtension(std::string_view ext) {
  std::string e = FoldKey(ext);
  if (e == "json") return FileFormat::kJson;
  if (e == "toml") return FileFormat::kToml;
  if (e == "yaml" || e == "yml") return FileFormat::kYaml;
  return Fail(Error("config: unsupported file format"));
}

Expected<std::map<std::string, Value, std::less<>>> ParseConfigText(std::string_view text,
                                                                    FileFormat format) {
  switch (format) {
    case FileFormat::kJson:
      return ParseJson(text);
    case FileFormat::kToml:
      return ParseToml(text);
    case FileFormat::kYaml:
      break;
  }
  return ParseYaml(text);
}

}  // namespace corvex::config
