// Requests per second of the JSON-RPC HTTP handler over loopback, measured with wrk,
// against the same HTTP server answering the same bytes without the codec. Target: the
// codec keeps at least 70% of the fixed reply's rate.
//
// Both servers run in this process and are measured in alternating rounds, so that
// load from elsewhere on the machine falls on both alike; the median round of each is
// reported and the ratio of the medians is the result.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "bench/common/times_reporter.h"
#include "chain/rpc/jsonrpc2/http_server_test_util.h"
#include "chain/rpc/jsonrpc2/service_test_util.h"
#include "platform/testkit/testkit.h"

namespace {

using namespace corvex::rpc::jsonrpc2;

const char kBody[] =
    R"({"jsonrpc":"2.0","method":"ombrel.Echo","params":[{"text":"hello"}],"id":1})";
const char kReply[] =
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"skip_nimbar_node\":false,\"text\":\"hello\"}}\n";

// Runs wrk for a few seconds and returns its requests per second (0 on failure).
double Wrk(const std::string& url, const std::string& script) {
  auto r = corvex::testkit::Run({"wrk", "-t2", "-c16", "-d3s", "-s", script, url});
  std::smatch m;
  static const std::regex kRate(R"(Requests/sec:\s*([0-9.]+))");
  if (r.exit_code != 0 || !std::regex_search(r.output, m, kRate)) {
    std::fprintf(stderr, "wrk failed: %s\n", r.output.c_str());
    return 0;
  }
  if (r.output.find("Non-2xx") != std::string::npos) {
    std::fprintf(stderr, "wrk saw failed requests: %s\n", r.output.c_str());
    return 0;
  }
  return std::stod(m[1]);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_JsonRpcOverHttp(benchmark::State& state) {
  if (!corvex::testkit::HaveProgram("wrk")) {
    state.SkipWithError("wrk is not installed");
    return;
  }
  corvex::testkit::TempDir dir;
  std::string script = (dir.path() / "post.lua").string();
  corvex::testkit::WriteFile(script,
                             std::string("wrk.method = \"POST\"\n"
                                         "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                                         "wrk.body = '") +
                                 kBody + "'\n");

  corvex::netrpc::Server server;
  testsvc::RegisterEcho(server);
  HttpHandler handler(&server);
  testsrv::TestHttpServer codec_srv(
      [&](const HttpRequest& req, HttpResponse& res, const std::string& remote) {
        handler.ServeHTTP(res, req, remote);
      });
  testsrv::TestHttpServer fixed_srv([](const HttpRequest&, HttpResponse& res, const std::string&) {
    res.set(boost::beast::http::field::content_type, "application/json");
    res.body() = kReply;
  });

  std::vector<double> codec, fixed;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      fixed.push_back(Wrk(fixed_srv.url(), script));
      codec.push_back(Wrk(codec_srv.url(), script));
    }
  }
  double c = Median(codec), f = Median(fixed);
  double ratio = f > 0 ? c / f : 0;
  state.counters["codec_req_per_s"] = c;
  state.counters["fixed_req_per_s"] = f;
  state.counters["ratio"] = ratio;
}
BENCHMARK(BM_JsonRpcOverHttp)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  return corvex::bench::RunAndReport(argc, argv, [](const corvex::bench::TimesReporter& t) {
    const std::string row = "BM_JsonRpcOverHttp/iterations:1";
    auto c = t.Counter(row, "codec_req_per_s"), f = t.Counter(row, "fixed_req_per_s");
    auto ratio = t.Counter(row, "ratio");
    if (!c || !f || !ratio) return;
    std::printf(
        "jsonrpc over HTTP: codec %.0f req/s, fixed reply %.0f req/s, ratio %.3f "
        "(target >= 0.70: %s)\n",
        *c, *f, *ratio, *ratio >= 0.70 ? "met" : "not met");
  });
}
