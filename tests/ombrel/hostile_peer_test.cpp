// The hostile-peer table of the chain node's network surface: each row one attack on a
// real ombrel, with the honest node linked to it throughout (see hostile_peer_test_util.h
// for what every row keeps). Each attack lasts a few seconds: enough to show its bound,
// not a flood; the long floods are the soak's (hostile_chain).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/net/tcp.h"
#include "platform/sync/task_group.h"
#include "tests/hostile/chain/attacks.h"
#include "tests/ombrel/hostile_peer_test_util.h"

namespace corvex::ombrel_test {
namespace {

namespace hostile = hostile::chain;

// The rows, one TEST_F each, come here.

}  // namespace
}  // namespace corvex::ombrel_test
