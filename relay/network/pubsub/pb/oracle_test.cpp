// The codec and the frames against independent implementations: protoc with the schema
// written out in testdata/rpc.proto, and the RPC codec of @libp2p/gossipsub with
// it-length-prefixed (tests/interop/pubsub_rpc_oracle.mjs). Each reads what we write and
// we read what each writes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/testkit/testkit.h"
#include "relay/network/pubsub/pb/frame.h"
#include "relay/network/pubsub/pb/frame_test_util.h"
#include "relay/network/pubsub/pb/rpc.h"
#include "relay/network/pubsub/pb/rpc_test_util.h"

namespace corvex::relay::network::pubsub::pb {
namespace {

using corvex::testkit::BytesToHex;
using corvex::testkit::HexToBytes;
using json = nlohmann::json;

std::string Str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// protoc --encode or --decode of `type` in testdata, reading `input` on standard input.
corvex::testkit::CommandResult Protoc(const std::string& mode, const std::string& type,
                                      const std::string& input) {
  auto dir = corvex::testkit::SourcePath("relay/network/pubsub/pb/testdata").string();
  const char* file = type.starts_with("live.pb.test.") ? "batch.proto" : "rpc.proto";
  return corvex::testkit::Run({"protoc", "--proto_path=" + dir, mode + "=" + type, file}, input);
}

TEST(PubsubRpcProtoc, WeReadWhatProtocWrites) {
  if (!corvex::testkit::HaveProgram("protoc")) GTEST_SKIP() << "protoc not installed";
  const char* fixtures[] = {
      "",
      "subscriptions { subscribe: true topicid: \"a\" } subscriptions { subscribe: false }",
      "publish { from: \"\\000\\001\" data: \"\" seqno: "
      "\"\\000\\000\\000\\000\\000\\000\\000\\377\" "
      "topicIDs: \"live\" topicIDs: \"\" signature: \"s\" key: \"\" } publish { }",
      "control { ihave { topicID: \"t\" messageIDs: \"m1\" messageIDs: \"\" } iwant { } "
      "iwant { messageIDs: \"w\" topicID: \"x\" } graft { topicID: \"g\" direction: -1 } "
      "prune { topicID: \"p\" peers { peerID: \"id\" signedPeerRecord: \"\" } peers { } "
      "backoff: 18446744073709551615 direction: 2 } }",
      "control { }",
  };
  for (const char* text : fixtures) {
    SCOPED_TRACE(text);
    auto enc = Protoc("--encode", "live.pb.RPC", text);
    ASSERT_EQ(enc.exit_code, 0) << enc.output;
    Bytes want(enc.output.begin(), enc.output.end());
    RPC r;
    auto st = r.Unmarshal(want);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(BytesToHex(r.Marshal()), BytesToHex(want));
    EXPECT_EQ(r.Size(), want.size());
  }

  auto enc =
      Protoc("--encode", "live.pb.TopicDescriptor",
             "name: \"n\" auth { mode: WOT keys: \"k\" keys: \"\" } enc { mode: SHAREDKEY }");
  ASSERT_EQ(enc.exit_code, 0) << enc.output;
  TopicDescriptor t;
  ASSERT_TRUE(t.Unmarshal(Bytes(enc.output.begin(), enc.output.end())));
  EXPECT_EQ(t.GetAuth()->GetMode(), AuthMode::WOT);
  EXPECT_EQ(t.GetEnc()->GetMode(), EncMode::SHAREDKEY);
  EXPECT_EQ(Str(t.Marshal()), enc.output);
}

// protoc decodes a batch of our random RPCs to text and encodes that text again: the same
// bytes come back only if it read every field, presence and set-empty bytes as we meant them.
TEST(PubsubRpcProtoc, ProtocReadsWhatWeWrite) {
  if (!corvex::testkit::HaveProgram("protoc")) GTEST_SKIP() << "protoc not installed";
  RandomRecords gen(7, {.unknown_fields = false, .ascii = true});
  Bytes batch;
  for (int i = 0; i < 300; i++) {
    Bytes rpc = gen.Rpc().Marshal();
    protowire::AppendVarint(&batch, 0x0a);
    protowire::AppendVarint(&batch, rpc.size());
    batch.insert(batch.end(), rpc.begin(), rpc.end());
  }
  auto text = Protoc("--decode", "live.pb.test.Batch", Str(batch));
  ASSERT_EQ(text.exit_code, 0) << "decode: " << text.output;
  auto again = Protoc("--encode", "live.pb.test.Batch", text.output);
  ASSERT_EQ(again.exit_code, 0) << "encode: " << again.output;
  EXPECT_EQ(
      BytesToHex({reinterpret_cast<const uint8_t*>(again.output.data()), again.output.size()}),
      BytesToHex(batch));
}

json Oracle(const std::vector<std::string>& args, const json& input) {
  auto r = corvex::testkit::RunNode("pubsub_rpc_oracle.mjs", args, input.dump());
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return json::parse(r.output, nullptr, false);
}

TEST(PubsubRpcGossipsubJs, EachSideReadsTheOther) {
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  // What the published codec writes, we read and write back unchanged.
  auto fixture = Oracle({"encode"}, json::object());
  ASSERT_TRUE(fixture.is_object()) << "encode";
  Bytes js = HexToBytes(fixture["hex"].get<std::string>());
  RPC r;
  auto st = r.Unmarshal(js);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(BytesToHex(r.Marshal()), BytesToHex(js));
  ASSERT_EQ(r.subscriptions.size(), 2u);
  EXPECT_TRUE(r.subscriptions[0].GetSubscribe());
  EXPECT_EQ(r.subscriptions[1].subscribe, std::optional<bool>(false));
  EXPECT_EQ(r.subscriptions[1].topicid, std::optional<std::string>(""));
  ASSERT_EQ(r.publish.size(), 1u);
  EXPECT_TRUE(r.publish[0]->data.has_value() && r.publish[0]->data->empty());
  EXPECT_EQ(BytesToHex(r.publish[0]->GetSeqno()), "0000000000000001");
  ASSERT_NE(r.GetControl(), nullptr);
  EXPECT_EQ(r.control->prune.at(0).GetBackoff(), 60u);
  EXPECT_EQ(r.control->ihave.at(0).messageIDs, (std::vector<std::string>{"\xab\xcd", ""}));

  // What we write (within the published schema), it reads and writes back unchanged.
  RandomRecords gen(11, {.unknown_fields = false, .ascii = true, .published_schema = true});
  json bodies = json::array();
  for (int i = 0; i < 300; i++) bodies.push_back(BytesToHex(gen.Rpc().Marshal()));
  // Our added fields are unknown to it: it skips them and reads the rest.
  RPC live;
  live.control.emplace();
  live.control->graft.push_back({.topicID = "t", .direction = DirectionDownstream});
  live.control->prune.push_back({.topicID = "u", .backoff = 60, .direction = DirectionUpstream});
  bodies.push_back(BytesToHex(live.Marshal()));

  auto out = Oracle({"decode"}, {{"bodies", bodies}});
  ASSERT_TRUE(out.is_array() && out.size() == bodies.size()) << "decode";
  for (size_t i = 0; i + 1 < bodies.size(); i++) {
    SCOPED_TRACE("rpc " + std::to_string(i));
    ASSERT_TRUE(out[i]["ok"].get<bool>()) << out[i].dump();
    EXPECT_EQ(out[i]["hex"], bodies[i]);
  }
  const json& lj = out.back();
  ASSERT_TRUE(lj["ok"].get<bool>()) << lj.dump();
  EXPECT_EQ(lj["rpc"]["control"]["graft"][0]["topicID"], "t");
  EXPECT_EQ(lj["rpc"]["control"]["prune"][0]["topicID"], "u");
  EXPECT_EQ(lj["rpc"]["control"]["prune"][0]["backoff"], 60);
  EXPECT_EQ(lj["hex"],
            "1a0c1a030a01742205"
            "0a0175183c");
}

// Frames: it-length-prefixed splits what our writer sends into the same bodies, frames
// bodies into the same bytes, and draws the limit at the same place.
TEST(PubsubRpcGossipsubJs, FramesAgreeWithItLengthPrefixed) {
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  LoopbackStream capture;
  FrameWriter writer(&capture);
  RandomRecords gen(5);
  std::vector<RPC> rpcs{RPC{}, gen.Rpc(), gen.Rpc(), RPC{}};
  RPC big;
  big.publish.push_back(std::make_shared<Message>(Message{.data = Bytes(kMaxMessageSize - 8, 1)}));
  ASSERT_EQ(big.Size(), kMaxMessageSize);
  rpcs.push_back(big);
  json bodies = json::array();
  for (const auto& r : rpcs) {
    ASSERT_TRUE(writer.WriteMsg(r));
    bodies.push_back(BytesToHex(r.Marshal()));
  }
  std::string stream = BytesToHex(capture.bytes);

  auto split = Oracle({"frames", std::to_string(kMaxMessageSize)}, {{"stream", stream}});
  ASSERT_TRUE(split.is_object()) << "frames";
  EXPECT_TRUE(split["error"].is_null()) << split["error"];
  EXPECT_EQ(split["frames"], bodies);
  auto framed = Oracle({"lp-encode"}, {{"bodies", bodies}});
  ASSERT_TRUE(framed.is_object()) << "lp-encode";
  EXPECT_EQ(framed["stream"], stream);
  // And our reader splits its stream into the RPCs it framed.
  LoopbackStream theirs;
  theirs.bytes = HexToBytes(framed["stream"].get<std::string>());
  FrameReader reader(&theirs, kMaxMessageSize);
  for (size_t i = 0; i < rpcs.size(); i++) {
    SCOPED_TRACE("their frame " + std::to_string(i));
    RPC got;
    auto r = reader.ReadMsg(&got);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(*r);
    EXPECT_EQ(BytesToHex(got.Marshal()), bodies[i].get<std::string>());
  }
  RPC end;
  auto r = reader.ReadMsg(&end);
  ASSERT_TRUE(r && !*r) << "clean end after their frames";

  // One byte over the limit: both refuse the frame.
  std::string over = "818040" + std::string(2 * (kMaxMessageSize + 1), '0');
  auto refused = Oracle({"frames", std::to_string(kMaxMessageSize)}, {{"stream", over}});
  ASSERT_TRUE(refused.is_object()) << "frames over the limit";
  EXPECT_EQ(refused["error"], "InvalidDataLengthError");
  EXPECT_TRUE(refused["frames"].empty());
}

}  // namespace
}  // namespace corvex::relay::network::pubsub::pb
