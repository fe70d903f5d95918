// Our replies as an independent dissector reads them: a client's handshake and commands and
// our answers are written into a capture with text2pcap and decoded by tshark.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "relay/media/rtmp/conn_server.h"
#include "relay/media/rtmp/rtmp_test_util.h"

namespace corvex::relay::media::rtmp {
namespace {

using amf::Object;
using amf::Value;

// One direction's bytes as a text2pcap hex dump; 'I' is client to server.
std::string Dump(char dir, const Bytes& b) {
  // Offsets start again at 000000 in each dump, which is how text2pcap recognises a new packet.
  // For 18 bytes there are two rows: 000000 with 16 bytes and 000010 with the other 2.
  std::string out = fmt::format("{}\n", dir);
  for (size_t i = 0; i < b.size(); i += 16) {
    out += fmt::format("{:06x}", i);
    for (size_t j = i; j < std::min(b.size(), i + 16); j++) out += fmt::format(" {:02x}", b[j]);
    out += "\n";
  }
  return out + "\n";
}

// The whole client side is prepared in advance and read from memory, so the server code runs to
// the end of the command phase without a socket or a second thread.
TEST(Tshark, DissectsOurReplies) {
  if (!corvex::testkit::HaveProgram("tshark") || !corvex::testkit::HaveProgram("text2pcap")) {
    GTEST_SKIP() << "tshark not installed";
  }
  // One version byte, 3, followed by the 1536 bytes of C1, all left zero.
  Bytes c0c1(1537, 0);
  c0c1[0] = 3;
  Bytes c2(kHandshakeSize, 0);
  Bytes commands = Command(
      {"connect", 1.0,
       Value(Object{
           {"app", "live"}, {"tcUrl", "rtmp://127.0.0.1:1935/live"}, {"objectEncoding", 0.0}})});
  Append(commands, Command({"createStream", 2.0, nullptr}));
  Append(commands, Command({"publish", 3.0, nullptr, "abc", "live"}, 8, 1));
  Bytes input = c0c1;
  Append(input, c2);
  Append(input, commands);

  MemStream in(input);
  Conn conn(&in, 4096);
  ASSERT_TRUE(conn.HandshakeServer());
  ConnServer server(&conn);
  ASSERT_TRUE(server.ReadMsg());
  Bytes out = in.Output();
  // 3073 is S0's single byte plus 1536 each for S1 and S2; anything after that is the answer to
  // the commands.
  ASSERT_GT(out.size(), 3073u);
  Bytes s0s1s2(out.begin(), out.begin() + 3073), replies(out.begin() + 3073, out.end());
  Bytes rest = c2;
  Append(rest, commands);

  corvex::testkit::TempDir dir;
  auto txt = dir.path() / "conn.txt", pcap = dir.path() / "conn.pcap";
  // Written in the order of a real exchange, although the input was one block: the dissector
  // follows the conversation and needs S0 to S2 between the client's two parts.
  corvex::testkit::WriteFile(
      txt, Dump('I', c0c1) + Dump('O', s0s1s2) + Dump('I', rest) + Dump('O', replies));
  auto t = corvex::testkit::Run({"text2pcap", "-q", "-D", "-4", "10.0.0.2,10.0.0.1", "-T",
                                 "50000,1935", txt.string(), pcap.string()},
                                "", true);
  ASSERT_EQ(t.exit_code, 0) << t.output;
  // The -d rule fixes the dissector for port 1935, and -V prints the decoded fields as text for
  // the search below.
  auto r = corvex::testkit::Run(
      {"tshark", "-n", "-r", pcap.string(), "-d", "tcp.port==1935,rtmpt", "-V", "-Y", "rtmpt"}, "",
      true);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const std::string& v = r.output;
  // These are plain substrings of tshark's output, so a version that words a field differently
  // fails here too.
  for (const char* want :
       {"Window Acknowledgement Size", "Window acknowledgement size: 2500000", "Set Peer Bandwidth",
        "Limit type: Dynamic (2)", "Chunk size: 1024", "String '_result'",
        "String 'NetConnection.Connect.Success'", "String 'FMS/3,0,1,123'", "String 'onStatus'",
        "String 'NetStream.Publish.Start'", "String 'Start publising.'"}) {
    EXPECT_NE(v.find(want), std::string::npos) << "missing: " << want << "\n" << v;
  }
}

}  // namespace
}  // namespace corvex::relay::media::rtmp
