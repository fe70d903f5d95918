/*
 * Runs the hardware report against a local HTTP server that plays all the outside services, and
 * calls the parsers and the nvcc probe directly where no server is needed. FakeServices supplies
 * Settings whose URLs lead back to itself, answers by request target and keeps what it receives,
 * so a test can compare the record sent with the machine's own readings. Tests set the public
 * reply members before the call that will fetch them. Many failures leave no trace but a log line,
 * so those tests capture the standard logger and search its text.
 */
#include "launcher/hardware/hardware.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "chain/log/log_capture_test_util.h"
#include "platform/http/local_server_test_util.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/testkit/testkit.h"

namespace corvex::launcher::hardware {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One local server standing in for Ombrel's JSON-RPC service, the stake explorer, the IP
// echo and the node service; it keeps what the node service was sent.
class FakeServices {
 public:
  // The handler captures this, so every member it touches must exist before the first request;
  // server_ is declared last and is therefore built last.
  FakeServices()
      : server_([this](http::Response& res, const http::Request& req, const http::RequestInfo&) {
          Handle(res, req);
        }) {}

  uint16_t port() const { return server_.port(); }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }
  // One port serves every role, and the path tells them apart. The explorer's base is the bare
  // host because checkIsOstrel adds a path that starts with "/". The one-second retry lets several
  // address attempts fit into a short test.
  Settings MakeSettings() const {
    Settings s;
    s.ombrel_rpc_port = server_.port();
    s.nimbar_service_url = Url("/nimbar");
    s.stake_explorer_api = Url("");
    s.ip_echo_service = Url("/ip");
    s.address_retry = 1s;
    return s;
  }

  std::string ombrel_reply = R"({"jsonrpc":"2.0","id":0,"result":{"address":
      "0xAbCdEf0123456789aBcDeF0123456789AbCdEf01","chain_id":"corvex","peer_id":"16Uiu",
      "current_height":"12","current_time":"now"}})";
  int stake_status = 500;
  std::string stake_body = R"({"type":"ostrel","body":{"hasOstrelpStake":true}})";

  // The node service's requests: content type and body.
  std::vector<std::pair<std::string, std::string>> Reports() {
    // Returns a copy made under the lock, so the caller can read it while the server goes on
    // handling requests.
    std::lock_guard lock(mu_);
    return reports_;
  }
  std::string StakeTarget() {
    std::lock_guard lock(mu_);
    return stake_target_;
  }

 private:
  void Handle(http::Response& res, const http::Request& req) {
    std::string target(req.target());
    // The lock covers the recorded requests. The reply members are written by tests without it, so
    // change them only while no request is under way.
    std::lock_guard lock(mu_);
    if (target == "/rpc") {
      res.body() = ombrel_reply;
    } else if (target.rfind("/api/stake/hasostrelpstake/", 0) == 0) {
      stake_target_ = target;
      res.result(stake_status);
      res.body() = stake_body;
    } else if (target == "/ip?format=text") {
      // The line feed is there on purpose: it shows that the report passes the body on uncut.
      res.body() = "203.0.113.7\n";
    } else if (target == "/nimbar") {
      reports_.emplace_back(std::string(req[boost::beast::http::field::content_type]), req.body());
      res.body() = "{}";
    } else {
      res.result(404);
    }
  }

  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> reports_;
  std::string stake_target_;
  http::testutil::LocalServer server_;  // last: stopped before the state it serves goes
};

TEST(HardwareReport, SendsThisMachinesReadingsInOrder) {
  FakeServices fake;
  Reporter reporter(fake.MakeSettings());
  auto hw = reporter.reportHardwareInfo();
  ASSERT_TRUE(hw) << hw.error().message();
  auto reports = fake.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, "application/json; charset=UTF-8");
  // Parsing into plain json would sort the keys and make the order check below meaningless.
  auto sent = nlohmann::ordered_json::parse(reports[0].second);
  std::vector<std::string> keys;
  for (auto it = sent.begin(); it != sent.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"address", "is_ostrel", "os_type", "os_version",
                                            "os_arch", "cpu_vendor", "cpu_model", "gpu_vendor",
                                            "gpu_product", "gpu_vram", "gpu_cores", "cuda_enabled",
                                            "mem", "disk", "ip_address", "version"}));
  EXPECT_EQ(sent["address"], "0xAbCdEf0123456789aBcDeF0123456789AbCdEf01");
  EXPECT_EQ(fake.StakeTarget(),
            "/api/stake/hasostrelpstake/0xAbCdEf0123456789aBcDeF0123456789AbCdEf01");
  // A 500 whose body says so still counts.
  EXPECT_EQ(sent["is_ostrel"], true);
  EXPECT_EQ(sent["os_type"], "darwin");
  EXPECT_EQ(sent["os_arch"], "amd64");
  EXPECT_EQ(sent["version"], "0.0.2");
  EXPECT_EQ(sent["ip_address"], "203.0.113.7\n");  // untrimmed
  // This machine's own readings, whole units rounded down.
  uint64_t mem =
      static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // Uses the same shift as the report, so both sides round down alike.
  EXPECT_EQ(sent["mem"], std::to_string(mem >> 20) + " MB");
  auto disk = sysinfo::Usage("/");
  ASSERT_TRUE(disk);
  EXPECT_EQ(sent["disk"], std::to_string(disk->total >> 30) + " GB");
  auto cpus = sysinfo::Cpus();
  ASSERT_TRUE(cpus && !cpus->empty());
  EXPECT_EQ(sent["cpu_vendor"], (*cpus)[0].vendor_id);
  EXPECT_EQ(sent["cpu_model"], (*cpus)[0].model_name);
  auto version = sysinfo::ProductVersion();
  ASSERT_TRUE(version);
  // Adding one line feed back must give the raw reading, which shows that the report removed
  // exactly that and nothing else.
  EXPECT_EQ(sent["os_version"].get<std::string>() + "\n", *version);
}

TEST(HardwareReport, OutsideFailuresLeaveMembersEmpty) {
  FakeServices fake;
  // A page that is not JSON makes the parse throw, so the stake flag stays false and the report
  // carries on.
  fake.stake_body = "<html>busy</html>";
  Settings s = fake.MakeSettings();
  s.ip_echo_service = "http://127.0.0.1:1/none";  // refused
  Reporter reporter(s);
  log::LogCapture capture(*log::StandardLogger());
  auto hw = reporter.reportHardwareInfo();
  ASSERT_TRUE(hw) << hw.error().message();
  EXPECT_FALSE(hw->is_ostrel);
  EXPECT_EQ(hw->ip_address, "");
  std::string lines = capture.Contents();
  EXPECT_NE(lines.find("Failed to unmarshal Ostrel response"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Failed to get IP address"), std::string::npos) << lines;
  EXPECT_EQ(fake.Reports().size(), 1u);  // sent all the same

  // A node service address that is no URL: the request is never made.
  s.nimbar_service_url = "nimbar.example/report";
  // A Reporter takes its Settings by value when built, so changing s does not reach the earlier
  // one; each new URL needs a new Reporter.
  auto bad = Reporter(s).postToNimbarService("{}");
  EXPECT_FALSE(bad);
  EXPECT_NE(capture.Contents().find("Failed to create POST request for Nimbar Service"),
            std::string::npos);

  // No answer, and an answer whose body breaks off, are two lines.
  struct Failed {
    std::string url, line;
  };
  http::testutil::CutShortServer cut;
  // The first URL has no listener and the second server cuts its answer short. The expected texts
  // must match the logged ones letter for letter, including the spelling "reponse".
  for (const auto& f : {Failed{"http://127.0.0.1:1/report",
                               "Failed to make POST request to "
                               "Nimbar Service: http: POST "},
                        Failed{cut.Url("/report"), "Failed to parse POST reponse: http: POST "}}) {
    SCOPED_TRACE(f.url);
    // A fresh capture for each case keeps the first case's lines from satisfying the second.
    log::LogCapture lines(*log::StandardLogger());
    s.nimbar_service_url = f.url;
    EXPECT_FALSE(Reporter(s).postToNimbarService("{}"));
    EXPECT_NE(lines.Contents().find(f.line), std::string::npos) << lines.Contents();
  }
}

TEST(HardwareReport, WaitsForOmbrelWithoutSending) {
  FakeServices fake;
  // A well-formed error reply counts as no address, so reportHardwareInfo keeps asking and never
  // reaches the POST.
  fake.ombrel_reply = R"({"jsonrpc":"2.0","id":0,"error":{"code":-32601,"message":"no"}})";
  Reporter reporter(fake.MakeSettings());
  log::LogCapture capture(*log::StandardLogger());
  // With a one-second retry, attempts fall at about 0, 1 and 2 seconds before the context ends.
  // Asking for at least two below leaves room for a slow machine.
  auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), 3s);
  auto hw = reporter.reportHardwareInfo(ctx);
  cancel();
  ASSERT_FALSE(hw);
  EXPECT_TRUE(fake.Reports().empty());
  std::string lines = capture.Contents();
  size_t count = 0;
  // Each search starts one character past the last hit, so the loop counts every occurrence and
  // ends at npos.
  for (size_t at = 0;
       (at = lines.find("Failed to retrieve blockchain status", at)) != std::string::npos; ++at)
    ++count;
  EXPECT_GE(count, 2u) << lines;  // asked again after the retry wait

  // Not answering at all is the other log line.
  EXPECT_FALSE(GetAddress(1));
  EXPECT_NE(capture.Contents().find("Failed to get blockchain status"), std::string::npos);
  // A status whose members are not texts is refused.
  fake.ombrel_reply = R"({"jsonrpc":"2.0","id":0,"result":{"address":7}})";
  // The value 7 makes TextMember throw, and GetAddress turns the exception into an error.
  EXPECT_FALSE(GetAddress(fake.port()));
  EXPECT_NE(capture.Contents().find("Failed to unmarshal server response"), std::string::npos);
}

TEST(HardwareReport, GraphicsListingKeepsTheLastValueOfEachLine) {
  // An Intel device, then an AMD one that lists no core count.
  const char* listing =
      "Graphics/Displays:\n\n"
      "    Intel UHD Graphics 630:\n\n"
      "      Chipset Model: Intel UHD Graphics 630\n"
      "      VRAM (Dynamic, Max): 1536 MB\n"
      "      Vendor: Intel\n"
      "      Total Number of Cores: 24\n\n"
      "    AMD Radeon Pro 5500M:\n\n"
      "      Chipset Model: AMD Radeon Pro 5500M\n"
      "      VRAM (Total): 8 GB\n"
      "      Vendor: AMD (0x1002)\n";
  Hardware hw;
  // Members are kept one by one, not per device. The AMD entry replaces product and vendor, but
  // its "VRAM (Total): " matches no prefix and it has no core line, so "1536 MB" and "24" remain
  // from the Intel entry.
  ParseDisplaysListing(listing, hw);
  EXPECT_EQ(hw.gpu_product, "AMD Radeon Pro 5500M");
  EXPECT_EQ(hw.gpu_vendor, "AMD (0x1002)");
  EXPECT_EQ(hw.gpu_vram, "1536 MB");  // only the Intel device lists this line
  EXPECT_EQ(hw.gpu_cores, "24");
  // A line over 64 KiB ends the walk.
  Hardware cut;
  // 70000 bytes exceed the limit of 65536, so the walk stops there and "Vendor: B" is never
  // reached.
  ParseDisplaysListing("Vendor: A\n" + std::string(70000, 'x') + "\nVendor: B\n", cut);
  EXPECT_EQ(cut.gpu_vendor, "A");
}

TEST(HardwareReport, CudaTestRunsTheCompilerDriver) {
  testkit::TempDir dir;
  auto fake_nvcc = dir.path() / "nvcc";
  {
    // The inner scope closes the file before it is run; Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream f(fake_nvcc);
    f << "#!/bin/sh\necho 'nvcc: NVIDIA (R) Cuda compiler driver'\necho 'Cuda compilation tools'\n";
  }
  // A newly written file has no execute permission, and without it the script could not be started
  // as a program.
  std::filesystem::permissions(fake_nvcc, std::filesystem::perms::owner_all);
  Settings s;
  s.nvcc = fake_nvcc.string();
  Hardware hw;
  Reporter(s).checkCUDA(hw);
  EXPECT_TRUE(hw.cuda_enabled);
  s.nvcc = (dir.path() / "missing-nvcc").string();
  // Reuses the record that was just set to true, so this also checks that a failed run clears the
  // flag.
  Reporter(s).checkCUDA(hw);
  EXPECT_FALSE(hw.cuda_enabled);
  // Both phrases are present here, and the failure phrase must win.
  EXPECT_FALSE(NvccAnswered("sh: nvcc: command not found\nnvcc: NVIDIA (R) Cuda compiler driver"));
  EXPECT_FALSE(NvccAnswered("some other compiler"));
}

}  // namespace
}  // namespace corvex::launcher::hardware
