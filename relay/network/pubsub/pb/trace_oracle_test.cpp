// The trace codec against an independent encoder: protoc with the schema written out in
// testdata/trace.proto. protoc encodes the text form of our random records to the bytes we
// write, we read what protoc writes, and protoc reads what we write.
#include <gtest/gtest.h>

#include "platform/testkit/testkit.h"
#include "relay/network/pubsub/pb/trace.h"
#include "relay/network/pubsub/pb/trace_test_util.h"

namespace corvex::relay::network::pubsub::pb {
namespace {

using corvex::testkit::BytesToHex;

std::string Hex(const std::string& s) {
  return BytesToHex({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

corvex::testkit::CommandResult TraceProtoc(const std::string& mode, const std::string& type,
                                      const std::string& input) {
  auto dir = corvex::testkit::SourcePath("relay/network/pubsub/pb/testdata").string();
  return corvex::testkit::Run(
      {"protoc", "--proto_path=" + dir, mode + "=pubsub.pb." + type, "trace.proto"}, input);
}

// Random records within what protoc's text form can carry: named event kinds only (its
// enums are closed) and no unknown fields.
RandomTraces Generator(uint32_t seed) {
  return RandomTraces(seed, {.unknown_fields = false, .ascii = true});
}

TEST(PubsubTraceProtoc, ProtocEncodesOurTextFormToOurBytes) {
  if (!corvex::testkit::HaveProgram("protoc")) GTEST_SKIP() << "protoc not installed";
  auto gen = Generator(21);
  for (int i = 0; i < 5; i++) {
    TraceEvent e = gen.Event();
    SCOPED_TRACE("event " + std::to_string(i) + ": " + e.String());
    auto enc = TraceProtoc("--encode", "TraceEvent", e.String());
    ASSERT_EQ(enc.exit_code, 0) << enc.output;
    EXPECT_EQ(Hex(enc.output), BytesToHex(e.Marshal()));
  }
  TraceEventBatch batch;
  for (int i = 0; i < 300; i++) batch.batch.push_back(gen.Event());
  auto enc = TraceProtoc("--encode", "TraceEventBatch", batch.String());
  ASSERT_EQ(enc.exit_code, 0) << enc.output;
  EXPECT_EQ(Hex(enc.output), BytesToHex(batch.Marshal()));
}

TEST(PubsubTraceProtoc, WeReadWhatProtocWrites) {
  if (!corvex::testkit::HaveProgram("protoc")) GTEST_SKIP() << "protoc not installed";
  const char* fixtures[] = {
      "",
      "type: PRUNE peerID: \"\" timestamp: -1 prune { }",
      "leave { topic: \"abc\" } join { topic: \"\" } timestamp: -9223372036854775808",
      "type: REJECT_MESSAGE rejectMessage { messageID: \"\\001\" receivedFrom: \"\" "
      "reason: \"validation throttled\" topics: \"a\" topics: \"\" }",
      "recvRPC { receivedFrom: \"r\" meta { messages { messageID: \"m\" topics: \"t\" } "
      "subscription { subscribe: false } subscription { topic: \"s\" } control { "
      "ihave { topic: \"h\" messageIDs: \"\" messageIDs: \"x\" } iwant { } "
      "graft { topic: \"g\" } prune { topic: \"p\" peers: \"q\" } } } }",
      "sendRPC { meta { } } dropRPC { sendTo: \"d\" } addPeer { proto: \"/p\" } "
      "removePeer { peerID: \"\" } graft { peerID: \"g\" topic: \"t\" } "
      "duplicateMessage { topics: \"d\" } deliverMessage { messageID: \"\" } "
      "publishMessage { topics: \"\" }",
  };
  for (const char* text : fixtures) {
    SCOPED_TRACE(text);
    auto enc = TraceProtoc("--encode", "TraceEvent", text);
    ASSERT_EQ(enc.exit_code, 0) << enc.output;
    Bytes want(enc.output.begin(), enc.output.end());
    TraceEvent e;
    auto st = e.Unmarshal(want);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(e.XXX_unrecognized.empty());
    EXPECT_EQ(BytesToHex(e.Marshal()), BytesToHex(want));
    EXPECT_EQ(e.Size(), want.size());
  }
}

// protoc decodes a batch of our random events to text and encodes that text again: the
// same bytes come back only if it read every field, presence and set-empty bytes as meant.
TEST(PubsubTraceProtoc, ProtocReadsWhatWeWrite) {
  if (!corvex::testkit::HaveProgram("protoc")) GTEST_SKIP() << "protoc not installed";
  auto gen = Generator(23);
  TraceEventBatch batch;
  for (int i = 0; i < 60; i++) {
    TraceEventBatch more = gen.Batch();
    for (auto& e : more.batch) batch.batch.push_back(std::move(e));
  }
  Bytes ours = batch.Marshal();
  auto text = TraceProtoc("--decode", "TraceEventBatch", std::string(ours.begin(), ours.end()));
  ASSERT_EQ(text.exit_code, 0) << "decode: " << text.output;
  auto again = TraceProtoc("--encode", "TraceEventBatch", text.output);
  ASSERT_EQ(again.exit_code, 0) << "encode: " << again.output;
  EXPECT_EQ(Hex(again.output), BytesToHex(ours));
}

}  // namespace
}  // namespace corvex::relay::network::pubsub::pb
