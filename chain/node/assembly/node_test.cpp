// The node assembly over a fake network and a real LevelDB store, and the single-instance
// guard on real sockets.
#include "chain/node/assembly/node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "chain/node/node_defaults.h"
#include "chain/node/query/query.h"
#include "chain/p2p/fake_network_test_util.h"
#include "chain/store/backend/ldb.h"
#include "platform/http/server_test_util.h"
#include "platform/testkit/testkit.h"

namespace corvex::node {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
constexpr auto kWait = std::chrono::seconds(30);

TEST(FillReservation, MatchesTheFormulaByteForByte) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{255}, size_t{256}, size_t{1000}, size_t{4097}}) {
    for (uint8_t j : {uint8_t{0}, uint8_t{1}, uint8_t{70}, uint8_t{255}}) {
      std::vector<uint8_t> buf(size, 0xEE);
      FillReservation(buf.data(), size, j);
      for (size_t i = 0; i < size; ++i) {
        ASSERT_EQ(buf[i], static_cast<uint8_t>((uint64_t{i} * i * j) % 256))
            << "size " << size << " j " << int(j) << " byte " << i;
      }
    }
  }
}

TEST(FillReservation, InChunksStopsWithinAChunk) {
  const size_t size = 3 * kReservationChunk + 1000;  // a short last chunk
  std::vector<uint8_t> buf(size, 0xEE);
  std::stop_source go;
  EXPECT_TRUE(FillReservation(buf.data(), size, 3, go.get_token()));
  for (size_t i : {size_t{0}, size_t{7}, kReservationChunk + 5, size - 1}) {
    EXPECT_EQ(buf[i], static_cast<uint8_t>((uint64_t{i} * i * 3) % 256)) << "byte " << i;
  }
  // Stopped before it begins: nothing of the pass is written.
  std::vector<uint8_t> left(size, 0xEE);
  std::stop_source halt;
  halt.request_stop();
  EXPECT_FALSE(FillReservation(left.data(), size, 3, halt.get_token()));
  EXPECT_EQ(left[7], 0xEE);
  EXPECT_EQ(left[size - 1], 0xEE);
}

TEST(SingleInstanceGuard, HoldsThePortClosesConnectionsAndReservesMemory) {
  // A free port, for the test's own pair of guards.
  uint16_t port;
  {
    auto l = net::TcpListener::Listen({"0.0.0.0", 0});
    ASSERT_TRUE(l);
    port = (*l)->addr().port;
  }
  SingleInstanceGuard first({.port = port, .reserved_bytes = 1 << 16});
  ASSERT_TRUE(first.Take()) << "first guard";
  SingleInstanceGuard second({.port = port, .reserved_bytes = 1 << 16});
  EXPECT_FALSE(second.Take()) << "a second guard took the held port";

  http::testclient::RawClient c(port);
  ASSERT_TRUE(c.ok()) << "the lock port accepts";
  EXPECT_TRUE(c.ClosedWithin(kWait)) << "an accepted connection is left open";

  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (first.passes() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(first.passes(), 1u) << "the memory thread never finished a pass";
  EXPECT_EQ(second.passes(), 0u);
}

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterNodeDefaults(&cfg_);
    cfg_.Set("node.ensureSingleInstance", false);
    cfg_.Set("rpc.address", "127.0.0.1");
    cfg_.Set("rpc.port", "0");
    auto db = backend::LDBDatabase::New((dir_.path() / "main").string(),
                                        (dir_.path() / "ref").string(), 16, 16);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    wallet_ = std::make_unique<wallet::Wallet>(db_.get());
    auto kp = crypto::GenerateKeyPair();
    ASSERT_TRUE(kp);
    key_ = kp->first;
  }
  void TearDown() override {
    node_.reset();
    wallet_.reset();
    if (db_) db_->Close();
  }

  std::unique_ptr<Node> Build() {
    auto root = std::make_shared<core::Block>();
    root->BlockHeader->ChainID = "privatenet";
    return Node::NewNode({"privatenet", key_, root, net_, db_.get(), wallet_.get()}, &cfg_);
  }

  testkit::TempDir dir_;
  config::Reader cfg_;
  std::unique_ptr<backend::LDBDatabase> db_;
  std::unique_ptr<wallet::Wallet> wallet_;
  crypto::PrivateKey key_;
  std::shared_ptr<p2p::FakeNetwork> net_ = std::make_shared<p2p::FakeNetwork>();
  std::unique_ptr<Node> node_;
};

TEST_F(NodeTest, WithoutRpcTheNodeRunsAndServesNothing) {
  node_ = Build();
  ASSERT_TRUE(node_);
  EXPECT_EQ(node_->RPC, nullptr);
  EXPECT_EQ(node_->Messenger, net_);
  EXPECT_EQ(node_->Chain->ChainID(), "privatenet");
  EXPECT_TRUE(!net_->Handlers().empty()) << "the sync manager registered no channel";
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  ASSERT_TRUE(node_->Start(ctx));
  EXPECT_TRUE(net_->Started()) << "the dispatcher did not start the messenger";
  cancel();
}

TEST_F(NodeTest, WithRpcTheStatusQueryAnswers) {
  cfg_.Set("rpc.enabled", true);
  node_ = Build();
  ASSERT_TRUE(node_->RPC);
  ASSERT_TRUE(node_->RPC->shell().Listen());
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  ASSERT_TRUE(node_->Start(ctx));
  auto status =
      query::RunStatus("http://127.0.0.1:" + std::to_string(node_->RPC->shell().port()) + "/rpc");
  ASSERT_TRUE(status.ok) << status.text;
  EXPECT_THAT(status.text, HasSubstr("\"chain_id\": \"privatenet\""));
  EXPECT_THAT(status.text,
              HasSubstr(std::string("\"address\": \"") + key_.PublicKey().Address().Hex()));
  cancel();
  node_->RPC->Wait();
  EXPECT_TRUE(node_->RPC->stopped());
}

TEST_F(NodeTest, HeldLockPortFailsTheStart) {
  auto held = net::TcpListener::Listen({"0.0.0.0", kSingleInstancePort});
  if (!held) GTEST_SKIP() << "port 8889 is in use on this machine";
  cfg_.Set("node.ensureSingleInstance", true);
  node_ = Build();
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  auto st = node_->Start(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrFailedToStart));
  EXPECT_EQ(st.error().message(), "Failed to start node!");
  cancel();
}

}  // namespace
}  // namespace corvex::node
