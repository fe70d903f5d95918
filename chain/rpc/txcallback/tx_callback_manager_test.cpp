#include "chain/rpc/txcallback/tx_callback_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace corvex::core {
struct Block {
  int height = 0;
};
}  // namespace corvex::core

namespace corvex::rpc {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

class TxCallbackTest : public ::testing::Test {
 protected:
  TxCallbackTest()
      : mgr_([this] { return now_; }, [this](std::string_view l) { log_.emplace_back(l); }) {}

  static common::Hash H(uint8_t last) {
    common::Hash h{};
    h[31] = last;
    return h;
  }
  static std::string Text(uint8_t last) { return H(last).Hex(); }

  std::chrono::steady_clock::time_point now_{std::chrono::seconds(1'700'000'000)};
  std::vector<std::string> log_;
  TxCallbackManager mgr_;
};

TEST_F(TxCallbackTest, OverwriteThenExpire) {
  int first = 0, second = 0;
  mgr_.AddCallback(H(1), [&](const core::Block&) { first++; });
  now_ += 10s;
  mgr_.AddCallback(H(1), [&](const core::Block&) { second++; });
  EXPECT_THAT(log_, ElementsAre("Overwriting tx callback, txHash=" + Text(1)));

  // Nothing is old enough yet.
  now_ += 49s;
  mgr_.Trim();
  EXPECT_EQ(log_.size(), 1u);

  // The first registration is 60 s old: its list entry goes, but the map holds the
  // second, which stays.
  now_ += 1s;
  mgr_.Trim();
  EXPECT_EQ(log_.size(), 1u);
  // The second expires in its turn, and is logged once.
  now_ += 10s;
  mgr_.Trim();
  mgr_.Trim();
  EXPECT_THAT(log_, ElementsAre("Overwriting tx callback, txHash=" + Text(1),
                                "Removing timedout tx callback, txHash=" + Text(1)));
  auto [cb, found] = mgr_.RemoveCallback(H(1));
  EXPECT_FALSE(found);
  EXPECT_EQ(cb, nullptr);
  EXPECT_EQ(first + second, 0);  // the manager never runs them itself
}

TEST_F(TxCallbackTest, RemoveBeforeExpiry) {
  int seen = 0;
  mgr_.AddCallback(H(2), [&](const core::Block& b) { seen = b.height; });
  mgr_.AddCallback(H(3), [](const core::Block&) {});
  auto [cb, found] = mgr_.RemoveCallback(H(2));
  ASSERT_TRUE(found);
  EXPECT_EQ(cb->txHash, Text(2));
  EXPECT_EQ(cb->created, now_);
  cb->Callback(core::Block{42});
  EXPECT_EQ(seen, 42);
  EXPECT_FALSE(mgr_.RemoveCallback(H(2)).second);

  // Trim drops the removed one silently and logs only the one still registered.
  now_ += 60s;
  mgr_.Trim();
  EXPECT_THAT(log_, ElementsAre("Removing timedout tx callback, txHash=" + Text(3)));
}

TEST_F(TxCallbackTest, EdgeCases) {
  mgr_.Trim();  // empty: nothing happens
  EXPECT_TRUE(log_.empty());
  auto [cb, found] = mgr_.RemoveCallback(H(9));
  EXPECT_FALSE(found);
  EXPECT_EQ(cb, nullptr);

  // A re-registration after a removal is new: no overwrite line, and Trim of the old
  // list entry leaves the new one alone even at the same instant.
  mgr_.AddCallback(H(4), [](const core::Block&) {});
  mgr_.RemoveCallback(H(4));
  mgr_.AddCallback(H(4), [](const core::Block&) {});
  now_ += 60s;
  mgr_.Trim();
  EXPECT_THAT(log_, ElementsAre("Removing timedout tx callback, txHash=" + Text(4)));
}

TEST(TxCallbackManagerTest, ManyThreads) {
  auto mgr = NewTxCallbackManager();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        common::Hash h{};
        h[0] = static_cast<uint8_t>(t);
        h[1] = static_cast<uint8_t>(i % 50);
        mgr->AddCallback(h, [](const core::Block&) {});
        mgr->RemoveCallback(h);
        mgr->Trim();
      }
    });
  }
  threads.clear();
  common::Hash h{};
  EXPECT_FALSE(mgr->RemoveCallback(h).second);
  EXPECT_EQ(&GlobalTxCallbackManager(), &GlobalTxCallbackManager());
}

}  // namespace
}  // namespace corvex::rpc
