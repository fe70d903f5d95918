// For tests of records written as text: whether an object text has its members in a given
// order. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "chain/rpc/jsonrpc2/json_scan.h"

namespace corvex::rpc::jsonrpc2::testutil {

// One row of a member-order table: a record's object text and the names its members must
// stand in, in that order.
struct MemberOrder {
  const char* record;
  std::string text;
  std::vector<std::string> names;
};

inline void ExpectMemberOrders(const std::vector<MemberOrder>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.record);
    std::vector<std::string> names;
    for (const auto& member : SplitObject(row.text)) names.push_back(member.first);
    EXPECT_EQ(names, row.names) << row.text;
  }
}

}  // namespace corvex::rpc::jsonrpc2::testutil
