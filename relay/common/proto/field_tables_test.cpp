// Every protobuf field table of the relay node's codecs against its encoder: each record's
// table is typed once for decoding and its field numbers again in WriteBack, so this reads
// what the encoder writes for each field of each table and compares it with the table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/protowire/table_check_test_util.h"
#include "relay/common/proto/pb.h"
#include "relay/dozize/proto/message.h"
#include "relay/metrics/proto/message.h"
#include "relay/network/pubsub/pb/rpc.h"
#include "relay/network/pubsub/pb/trace.h"

namespace corvex::relay {
namespace {

TEST(FieldTables, EveryEncoderWritesItsTablesNumbersAndWireTypes) {
  namespace pb = network::pubsub::pb;
  struct Codec {
    const char* name;
    std::span<const protowire::TableEntry> tables;
    size_t messages;  // how many records the codec has
  } codecs[] = {
      {"relay/common/proto", common::proto::FieldTables(), 5},
      {"relay/dozize/proto", dozize::proto::FieldTables(), 10},
      {"relay/metrics/proto", metrics::proto::FieldTables(), 6},
      {"pubsub RPC", pb::RpcFieldTables(), 12},
      {"pubsub trace", pb::TraceFieldTables(), 23},
  };
  for (const auto& c : codecs) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.tables.size(), c.messages);
    for (const auto& entry : c.tables) {
      SCOPED_TRACE(std::string(entry.spec->name));
      EXPECT_FALSE(entry.spec->fields.empty());
      for (const std::string& mismatch : protowire::testutil::CheckTableEntry(entry)) {
        ADD_FAILURE() << mismatch;
      }
    }
  }
}

}  // namespace
}  // namespace corvex::relay
