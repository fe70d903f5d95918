#include "relay/common/addrs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/testkit/testkit.h"
#include "relay/common/json_lines_test_util.h"

namespace corvex::relay::common {
namespace {

using nlohmann::json;

std::vector<std::string> SplitAtCommas(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t c = s.find(',', start);
    parts.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) return parts;
    start = c + 1;
  }
}

// Address lists as they travel through the stream directory and the bootstrap setting.
const std::vector<std::string> kLists = {
    "/ip4/192.0.2.1/tcp/6666/ipfs/QmPWR4jUykSn9J8LdnZdZBGa1qVCvp1sbspudnvUGBy97r",
    "/ip4/127.0.0.1/tcp/6666,/ip6/::1/tcp/6666",
    "/ip4/10.0.0.1/tcp/4001,/dns4/relay.example/tcp/443/wss,/ip4/1.2.3.4/udp/1/quic-v1",
    "/ip4/127.0.0.1/tcp/6666,",                          // trailing comma
    ",/ip4/127.0.0.1/tcp/6666",                          // leading comma
    "/ip4/127.0.0.1/tcp/6666, /ip4/127.0.0.2/tcp/6666",  // space after the comma
    "/ip4/127.0.0.1/tcp/6666 ,/ip4/127.0.0.2/tcp/6666",  // space before it
    "/ip4/127.0.0.1/tcp/6666,/ip4/127.0.0.256/tcp/1",    // second one bad
    "/ip4/127.0.0.1/tcp/70000",
    "/ip4/127.0.0.1/tcp/6666/",  // trailing slash
    "/dns4/a,b/tcp/1",           // a dns name holding a comma
    "",
};

// The list conversions against @multiformats/multiaddr: a list reads when every part
// between commas is an address the independent parser accepts, and it is written back
// as the parts' canonical texts joined by ",".
TEST(AddrLists, AgreeWithTheIndependentParserPartByPart) {
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "node or tests/interop missing";
  std::vector<std::string> parts;
  std::string input;
  for (const auto& list : kLists) {
    for (const auto& p : SplitAtCommas(list)) {
      parts.push_back(p);
      input += json(p).dump() + "\n";
    }
  }
  auto r = corvex::testkit::RunNode("libp2p_multiaddr_oracle.mjs", {}, input);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::vector<json> verdicts = testutil::JsonLines(r.output);
  // Where we refuse on purpose what the JavaScript reader takes: the empty address, which
  // names nothing to dial (so "" and a trailing comma fail, as they must); and the JavaScript
  // reader trims white space, while a list is never trimmed here, so a space beside a comma spoils
  // that address.
  size_t v = 0;
  for (const auto& list : kLists) {
    SCOPED_TRACE(list);
    bool all_ok = true;
    std::vector<std::string> canonical;
    for (const auto& p : SplitAtCommas(list)) {
      ASSERT_LT(v, verdicts.size());
      const json& verdict = verdicts[v++];
      if (p.empty()) {
        all_ok = false;
        continue;
      }
      if (!verdict["ok"].get<bool>() || p.front() == ' ' || p.back() == ' ') all_ok = false;
      if (all_ok) canonical.push_back(verdict["canonical"]);
    }
    auto got = StringToAddrs(list);
    ASSERT_EQ(got.has_value(), all_ok) << (got ? "" : got.error().message());
    if (!all_ok) continue;
    std::string joined;
    for (const auto& c : canonical) joined += (joined.empty() ? "" : ",") + c;
    EXPECT_EQ(AddrsToString(*got), joined);
    auto back = StringToAddrs(AddrsToString(*got));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *got) << "a written list reads back unchanged";
  }
}

// A dns name may hold a comma, so such an address does not survive the list form: the
// reader gets an error and no address at all, never two wrong ones.
TEST(AddrLists, AnAddressHoldingACommaFailsToReadBackAsAWhole) {
  auto one = libp2p::Multiaddr::Parse("/dns4/a,b/tcp/1");
  ASSERT_TRUE(one.has_value()) << "dns names may hold commas";
  std::string text = AddrsToString({*one, *libp2p::Multiaddr::Parse("/ip4/1.2.3.4/tcp/5")});
  EXPECT_EQ(text, "/dns4/a,b/tcp/1,/ip4/1.2.3.4/tcp/5");
  auto back = StringToAddrs(text);
  EXPECT_FALSE(back.has_value());
  auto slice = StringSliceToAddrs({"/dns4/a,b/tcp/1", "/ip4/1.2.3.4/tcp/5"});
  ASSERT_TRUE(slice.has_value()) << "the list of texts has no commas to split";
  EXPECT_EQ(slice->size(), 2u);
  EXPECT_EQ(AddrsToString({}), "");
  auto none = StringSliceToAddrs({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace corvex::relay::common
