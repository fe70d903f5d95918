/*
 * Checks that multiaddrs survive the trip between text, binary form and parsed address, and that
 * malformed input in either form is refused. The table tests put each row under SCOPED_TRACE, so a
 * failure names the input that caused it. Later tests split one address into a transport part and
 * a peer id suffix and join them again, then do the same round trip for comma-joined lists.
 * Refusals of text are checked by error kind, not by wording.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/libp2p/addr_list.h"
#include "platform/libp2p/multiaddr.h"
#include "platform/libp2p/multiaddr_cases_test.h"
#include "platform/testkit/testkit.h"

namespace corvex::libp2p {
namespace {

using corvex::testkit::FromHex;
using corvex::testkit::ToHex;

const auto& Bytes = corvex::testkit::HexToBytes;
const auto& Hex = corvex::testkit::BytesToHex;

TEST(Multiaddr, TextTableParsesToCanonicalFormsAndRefusesTheRest) {
  for (const auto& c : testdata::kMultiaddrCases) {
    SCOPED_TRACE(c.text);
    auto m = Multiaddr::Parse(c.text);
    // A null canonical form marks a text that must be refused; such a row checks the error and
    // skips the round trip below.
    if (!c.canonical) {
      ASSERT_FALSE(m) << "accepted as " << m->ToString();
      EXPECT_TRUE(m.error().Is(kErrMultiaddr)) << m.error().message();
      continue;
    }
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->ToString(), c.canonical);
    // The canonical text and the binary form both read back to the same address.
    auto again = Multiaddr::Parse(c.canonical);
    // ASSERT guards the dereference on the next line, and a failure here ends the whole test, not
    // just this row.
    ASSERT_TRUE(again);
    // Equal bytes show that the row's text and its canonical text name one address, even where the
    // two are spelled differently.
    EXPECT_EQ(again->bytes(), m->bytes());
    auto from_bytes = Multiaddr::FromBytes(m->bytes());
    ASSERT_TRUE(from_bytes) << from_bytes.error().message();
    EXPECT_EQ(from_bytes->ToString(), c.canonical);
  }
}

TEST(Multiaddr, BinaryFormsOfTheReference) {
  struct Case {
    const char* text;
    const char* hex;
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"},
      {"/ip6/::1/tcp/4001", "2900000000000000000000000000000001060fa1"},
      {"/dns4/localhost/tcp/4001", "36096c6f63616c686f7374060fa1"},
      {"/dns6/localhost/tcp/4001", "37096c6f63616c686f7374060fa1"},
      {"/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq",
       "047f000001060fa1a503260024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d4"
       "74fce27e"},
      {"/ipfs/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",
       "a503221220" "9dff3b17d74cf4d38a50d8b6383e92d181a10395a5e73a726dcccbd21bf6f0b9"},
      {"/ip4/1.2.3.4/udp/1/quic-v1", "040102030491020001cd03"},
      {"/p2p-circuit", "a202"},
      {"/unix/tmp%2Fa.sock", "90030a746d702f612e736f636b"},
      {"/ip6zone/eth0/ip6/fe80::1", "2a046574683029fe800000000000000000000000000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = Multiaddr::Parse(c.text);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(Hex(m->bytes()), c.hex);
  }
}

TEST(Multiaddr, BinaryReaderRefusesWhatItCannotPrintBack) {
  const char* bad[] = {
      "",                   // nothing
      "04",                 // ip4 without its 4 bytes
      "047f0000",           // ip4 short
      "047f00000106",       // tcp without its port
      "047f0000010600",     // tcp port short
      "99",                 // code varint unfinished
      "8000",               // code varint not minimal
      "0401020304ff",       // trailing unfinished varint
      "047f00000100",       // code 0 is no protocol
      "3500",               // dns with an empty name
      "35022f61",           // dns name holding a "/"
      "3502c328",           // dns name that is not UTF-8
      "3505616263",         // dns name longer than the input
      "a50300",             // p2p with nothing
      "a5030400000000",     // p2p that is no multihash
      "a503221220" "00",    // sha2-256 multihash cut short
      "900300",             // empty unix path
      "ff7f",               // unknown protocol
  };
  for (const char* hex : bad) {
    SCOPED_TRACE(hex);
    auto m = Multiaddr::FromBytes(Bytes(hex));
    // EXPECT lets the remaining rows run after a failure. The message is built only when the input
    // was accepted, so ToString has an address to print.
    EXPECT_FALSE(m) << m->ToString();
  }
}

TEST(Multiaddr, PeerIdSuffixAndEncapsulation) {
  auto full = Multiaddr::Parse(
      "/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  ASSERT_TRUE(full);
  auto id = full->PeerIdSuffix();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->ToString(), "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  auto transport = full->WithoutPeerIdSuffix();
  EXPECT_EQ(transport.ToString(), "/ip4/127.0.0.1/tcp/4001");
  // Stripping works once: the result has no suffix left, and stripping it again gives an equal
  // address.
  EXPECT_FALSE(transport.PeerIdSuffix());
  EXPECT_EQ(transport.WithoutPeerIdSuffix(), transport);
  auto p2p = Multiaddr::Parse("/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  ASSERT_TRUE(p2p);
  // Putting the /p2p part back on the stripped address must restore the full one, so nothing was
  // lost in the split.
  EXPECT_EQ(transport.Encapsulate(*p2p), *full);
  auto port = full->ValueFor(proto::kTcp);
  ASSERT_TRUE(port);
  // The port value is two bytes, high byte first: 0x0f and 0xa1 give 4001.
  EXPECT_EQ(((*port)[0] << 8) | (*port)[1], 4001);
  EXPECT_FALSE(full->ValueFor(proto::kUdp));
  auto comps = full->Components();
  // The size must hold before the indexing below, hence ASSERT.
  ASSERT_EQ(comps.size(), 3u);
  EXPECT_EQ(comps[0].name, "ip4");
  EXPECT_EQ(comps[2].code, proto::kP2p);
}

TEST(AddrList, JoinsWithCommasAndReadsBackOrFailsWhole) {
  auto list = StringToAddrs("/ip4/1.2.3.4/tcp/1,/ipfs/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  // The /ipfs spelling is accepted on input but written back as /p2p, so the joined text differs
  // from the text that was read.
  EXPECT_EQ(AddrsToString(*list),
            "/ip4/1.2.3.4/tcp/1,/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  auto back = StringToAddrs(AddrsToString(*list));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *list);
  // The empty case does not round-trip as text: an empty list is written as "", yet "" is among
  // the refused inputs below. Only an empty slice reads as an empty list.
  EXPECT_EQ(AddrsToString({}), "");
  auto empty_slice = StringSliceToAddrs({});
  ASSERT_TRUE(empty_slice);
  EXPECT_TRUE(empty_slice->empty());
  // Apart from the empty string, each input holds at least one good address, so these rows show
  // that one bad piece fails the whole list. Empty pieces at the start, middle or end count as
  // bad, and so does a space after the comma.
  for (const char* bad : {"", "/ip4/1.2.3.4/tcp/1,", ",/ip4/1.2.3.4/tcp/1",
                          "/ip4/1.2.3.4/tcp/1, /ip4/1.2.3.5/tcp/1", "/ip4/1.2.3.4/tcp/1,,/tcp/2",
                          "/ip4/1.2.3.4/tcp/1,/ip4/1.2.3.999/tcp/1"}) {
    SCOPED_TRACE(bad);
    auto r = StringToAddrs(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrMultiaddr));
  }
}

}  // namespace
}  // namespace corvex::libp2p
