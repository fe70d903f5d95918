// For tests of records written as text: the member names of an object text, in the order
// they stand. Test code only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chain/rpc/jsonrpc2/json_scan.h"

namespace corvex::rpc::jsonrpc2::testutil {

inline std::vector<std::string> MemberNames(std::string_view object) {
  std::vector<std::string> names;
  for (const auto& member : SplitObject(object)) names.push_back(member.first);
  return names;
}

}  // namespace corvex::rpc::jsonrpc2::testutil
