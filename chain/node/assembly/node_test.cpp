// The node assembly over a fake network and a real LevelDB store.
#include "chain/node/assembly/node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain/config/node_defaults.h"
#include "chain/p2p/fake_network_test_util.h"
#include "chain/store/backend/ldb.h"
#include "platform/http/server_test_util.h"
#include "platform/testkit/testkit.h"
#include "shell/query.h"

namespace corvex::node {
namespace {

using ::testing::HasSubstr;

// Each test gets its own stores in a temporary folder, a wallet over them, a fresh key and a fake
// network. node_ stays empty until the test calls Build.
class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chainconfig::RegisterNodeDefaults(&cfg_);
    // Off by default here, as the lock takes one fixed port of the machine;
    // HeldLockPortFailsTheStart turns it on again.
    cfg_.Set("node.ensureSingleInstance", false);
    cfg_.Set("rpc.address", "127.0.0.1");
    // Port 0 lets the system pick a free port, so a test has to ask the shell for the number.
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
  // The node was given bare pointers to the wallet and the store, and the wallet one to the store,
  // so they go in that order. db_ is still null when SetUp could not open it.
  void TearDown() override {
    node_.reset();
    wallet_.reset();
    if (db_) db_->Close();
  }

  // A test changes its settings before this call: rpc.enabled, for one, decides here whether
  // node_->RPC exists.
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
  // Listening ahead of Start makes the chosen port known, which the URL below needs.
  ASSERT_TRUE(node_->RPC->shell().Listen());
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  ASSERT_TRUE(node_->Start(ctx));
  auto status =
      shell::RunStatus("http://127.0.0.1:" + std::to_string(node_->RPC->shell().port()) + "/rpc");
  ASSERT_TRUE(status.ok) << status.text;
  EXPECT_THAT(status.text, HasSubstr("\"chain_id\": \"privatenet\""));
  EXPECT_THAT(status.text,
              HasSubstr(std::string("\"address\": \"") + key_.PublicKey().Address().Hex()));
  cancel();
  // Cancelling only asks for the shutdown; without this wait stopped() could still be false.
  node_->RPC->Wait();
  EXPECT_TRUE(node_->RPC->stopped());
}

TEST_F(NodeTest, HeldLockPortFailsTheStart) {
  // held keeps the port bound to the end of the test, so the node cannot take it in Start.
  auto held = net::TcpListener::Listen({"0.0.0.0", shell::kSingleInstancePort});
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
