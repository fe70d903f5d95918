#include "platform/config/config_file.h"

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>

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

}  // namespace

std::string FoldKey(std::string_view key) {
  std::string out(key);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Expected<FileFormat> FormatForExtension(std::string_view ext) {
  std::string e = FoldKey(ext);
  if (e == "json") return FileFormat::kJson;
  if (e == "yaml" || e == "yml") return FileFormat::kYaml;
  return Fail(Error("config: unsupported file format"));
}

Expected<std::map<std::string, Value, std::less<>>> ParseConfigText(std::string_view text,
                                                                    FileFormat format) {
  return format == FileFormat::kJson ? ParseJson(text) : ParseYaml(text);
}

}  // namespace corvex::config
