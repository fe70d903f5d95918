// The relay node's web endpoint as a whole program serves it: the embedded page, opened in
// headless Chromium from 127.0.0.1 (so that its calls to localhost cross origins and need
// the Referer grant), shows the node's status and plays the node's own stream, which
// ffmpeg publishes over RTMP, through the page's HLS player; the screenshot stays in the
// build folder (tests/flarn_web/artefacts). The key file that curl exports through "/rpc"
// is decrypted by ethers to the address that "/" shows.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "relay/media/rtmp/server/server_test_util.h"
#include "tests/flarn/flarn_node_test_util.h"

namespace corvex::flarn_test {
namespace {

using Json = nlohmann::json;

TEST(FlarnWebPage, ShowsTheNodeStatusAndPlaysTheNodesOwnStream) {
  if (!testkit::HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  if (!testkit::HaveInterop() || !HaveBrowser())
    GTEST_SKIP() << "chromium (Debian) and playwright-core (tests/interop) are needed";
  testkit::TempDir root;
  NodeSetup setup{.config = root.path() / "node"};
  Node node(setup);
  const std::string stream = node.WaitForAddress();
  ASSERT_FALSE(stream.empty()) << "no address\n" << node.log();
  ASSERT_TRUE(node.WaitForStatus().is_object()) << "no status\n" << node.log();

  testkit::ChildProcess broadcaster(
      {.argv = relay::media::rtmp::server::FfmpegPublish(setup.Rtmp("live/" + stream), 600)});
  {
    SCOPED_TRACE("step: the node takes the publish");
    ASSERT_TRUE(testkit::Eventually(
        [&] {
          auto r = node.Call("StreamGetMyInfo");
          return r.is_object() && r["result"]["stream_info"]["Online"] == true;
        },
        60s))
        << node.log();
  }

  std::filesystem::create_directories(FLARN_WEB_ARTEFACTS);
  const std::string shot = std::string(FLARN_WEB_ARTEFACTS) + "/flarn_page.png";
  std::filesystem::remove(shot);
  const std::string port = std::to_string(setup.http_port);
  auto run = testkit::RunNode("flarn_page.mjs", {"http://127.0.0.1:" + port + "/ui/?port=" + port,
                                                 stream, shot, BrowserPath()});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  Json seen = Json::parse(run.output, nullptr, false);
  ASSERT_TRUE(seen.is_object()) << run.output;
  ASSERT_FALSE(seen.contains("error")) << "step: " << seen.value("step", "") << "\n"
                                       << seen.dump(2) << "\n"
                                       << node.log();

  Json status = Json::parse(
      testkit::Run({"curl", "-s", setup.Http("/api/status?format=json")}).output, nullptr, false);
  ASSERT_TRUE(status.is_object());
  SCOPED_TRACE(seen.dump(2));
  EXPECT_EQ(seen["own"]["visible"], true) << "the broadcaster view shows the own-stream panel";
  EXPECT_EQ(seen["own"]["streamID"], stream);
  EXPECT_EQ(seen["own"]["ingest"],
            status["Publish"]["ListeningAddress"].get<std::string>() + "/stream/in");
  EXPECT_EQ(seen["own"]["online"], "Online");
  EXPECT_EQ(seen["player"]["streamID"], stream);
  EXPECT_EQ(seen["player"]["state"], "Playing");
  EXPECT_GT(seen["player"]["time"].get<double>(), 2.0) << "the video advanced";
  EXPECT_EQ(seen["outside"], Json::array()) << "the page asked nothing of another host";
  EXPECT_GT(std::filesystem::file_size(shot), 0u) << "the screenshot " << shot;
  broadcaster.Signal(SIGKILL);
}

TEST(FlarnWebApi, KeyFileExportedWithCurlDecryptsToTheAddressAtRoot) {
  if (!testkit::HaveProgram("curl") || !testkit::HaveInterop())
    GTEST_SKIP() << "curl and the interop peers are needed";
  testkit::TempDir root;
  NodeSetup setup{.config = root.path() / "node"};
  Node node(setup);
  const std::string printed = node.WaitForAddress();
  ASSERT_TRUE(node.WaitForStatus().is_object()) << "no status\n" << node.log();

  // What the launcher sends: the empty wallet password, the node password for the file.
  const Json call = {{"jsonrpc", "2.0"},
                     {"method", "corvex.WalletExportKeyStore"},
                     {"params", {{{"password", ""}, {"keystore_password", "node password"}}}},
                     {"id", 1}};
  auto out = testkit::Run({"curl", "-s", "--max-time", "120", "-H",
                           "Content-Type: application/json", "-d", call.dump(), setup.Rpc()});
  ASSERT_EQ(out.exit_code, 0) << out.output;
  Json answer = Json::parse(out.output, nullptr, false);
  ASSERT_TRUE(answer.is_object() && answer["result"]["keystore"].is_object()) << out.output;

  auto dec = testkit::RunNode("keystore_oracle.mjs", {"decrypt", "node password"},
                              answer["result"]["keystore"].dump());
  ASSERT_EQ(dec.exit_code, 0) << dec.output;
  std::string address = dec.output.substr(dec.output.find(' ') + 1);
  address = address.substr(0, address.find('\n'));
  for (char& c : address) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto rootAnswer = testkit::Run({"curl", "-s", setup.Http("/")});
  EXPECT_EQ(address, rootAnswer.output) << "the address that \"/\" shows";
  EXPECT_EQ(address, printed) << "and the one printed at start";
}

}  // namespace
}  // namespace corvex::flarn_test
