// JsonLines: the JSON values of a Node peer's output, one a line.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace corvex::relay::common::testutil {

inline std::vector<nlohmann::json> JsonLines(const std::string& output) {
  std::vector<nlohmann::json> out;
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    out.push_back(nlohmann::json::parse(output.substr(start, nl - start), nullptr, false));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace corvex::relay::common::testutil
