// A stand-in for the programs and agents the launcher starts. It is run under the name
// of the program it stands for (a link named after that program) and:
//   - reads one line of standard input, the way the suite's programs take their password;
//   - writes a record of itself to $STAND_IN_RECORDS/<name>.<pid>: its argument list, the
//     line it read, and its own /proc/self/cmdline and /proc/self/environ;
//   - then acts as $STAND_IN_MODE_<name> says (with "_" for each character of the name
//     that is no letter or digit):
//       "run" (default)  stays until killed;
//       "serve"          answers HTTP on 127.0.0.1:$STAND_IN_PORT with a fixed text
//                        until SIGUSR1 closes the port, then stays until killed;
//       "exit:<n>"       ends at once with status n.
// Test code only.
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/http/server.h"
#include "platform/net/tcp.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Env(const std::string& name, const std::string& fallback = "") {
  const char* v = std::getenv(name.c_str());
  return v ? v : fallback;
}

void WriteRecord(const std::string& name, int argc, char** argv, const nlohmann::json& input) {
  nlohmann::json rec;
  rec["pid"] = ::getpid();
  rec["argv"] = nlohmann::json::array();
  for (int i = 0; i < argc; i++) rec["argv"].push_back(argv[i]);
  rec["input"] = input;
  rec["cmdline"] = ReadAll("/proc/self/cmdline");
  rec["environ"] = ReadAll("/proc/self/environ");
  const std::string dir = Env("STAND_IN_RECORDS", ".");
  const std::string path = dir + "/" + name + "." + std::to_string(::getpid());
  // Written under another name and renamed, so a reader never sees half a record.
  std::ofstream(path + ".tmp") << rec.dump(-1, ' ', false,
                                           nlohmann::json::error_handler_t::replace);
  std::filesystem::rename(path + ".tmp", path);
}

int Serve() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const uint16_t port = static_cast<uint16_t>(std::stoi(Env("STAND_IN_PORT", "0")));
  auto listener = corvex::net::TcpListener::Listen({"127.0.0.1", port});
  if (!listener) {
    std::fprintf(stderr, "stand-in: cannot listen on %u\n", port);
    return 2;
  }
  corvex::http::Server server([](corvex::http::Response& res, const corvex::http::Request&,
                                 const corvex::http::RequestInfo&) {
    res.result(boost::beast::http::status::ok);
    res.body() = "Corvex Nimbar Node is up and running!";
  });
  std::thread serving([&] { (void)server.Serve(std::move(*listener)); });
  int sig = 0;
  sigwait(&set, &sig);
  server.Stop();
  serving.join();
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = std::filesystem::path(argv[0]).filename().string();
  nlohmann::json input = nullptr;
  std::string line;
  int c;
  bool any = false;
  while ((c = std::getchar()) != EOF) {
    any = true;
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  if (any) input = line;
  WriteRecord(name, argc, argv, input);

  // Shells pass on only variables whose names are identifiers: other characters of the
  // program name are "_" in the variable's.
  std::string key = "STAND_IN_MODE_" + name;
  for (char& ch : key)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  const std::string mode = Env(key, "run");
  if (mode == "serve") return Serve();
  if (mode.rfind("exit:", 0) == 0) return std::atoi(mode.c_str() + 5);
  for (;;) pause();
}
