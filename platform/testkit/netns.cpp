/*
 * Builds throwaway networks by running the `ip` program and moves single threads between them with
 * setns. Setup steps go through MustIp, which aborts the test binary on failure, while clean-up
 * and probing use Ip and may fail quietly. Names carry the process ID, which lets the first
 * NetNamespace of a process find and delete those whose owner is gone. Lan joins namespaces with
 * veth pairs to a bridge in its own hub namespace.
 */
#include "platform/testkit/netns.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/testkit/testkit.h"

namespace corvex::testkit {
namespace fs = std::filesystem;

namespace {

constexpr const char* kPrefix = "cvxt";  // cvxt<pid>-<n>

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "netns: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

std::pair<int, std::string> Ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  auto r = Run(args, "", /*merge_stderr=*/true);
  return {r.exit_code, r.output};
}

void MustIp(const std::vector<std::string>& args) {
  auto [code, out] = Ip(args);
  if (code != 0) {
    std::string cmd = "ip";
    for (const auto& a : args) cmd += " " + a;
    Die(cmd + ": " + out);
  }
}

// Namespaces named by a test process that is gone (killed before its destructors ran).
void RemoveLeftovers() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/run/netns", ec)) {
    std::string n = e.path().filename().string();
    if (n.rfind(kPrefix, 0) != 0) continue;
    // atol stops at the dash, so "cvxt123-4" gives 123. Probe names have the same shape and are
    // swept too.
    pid_t pid = static_cast<pid_t>(std::atol(n.c_str() + std::char_traits<char>::length(kPrefix)));
    if (pid <= 0 || pid == getpid()) continue;
    // Signal 0 delivers nothing and only asks whether the process exists. EPERM also means that it
    // does, under another user, so its namespace must stay.
    if (kill(pid, 0) == 0 || errno == EPERM) continue;
    Ip({"netns", "del", n});
  }
}

}  // namespace

std::optional<std::string> NetnsUnavailable() {
  static std::once_flag once;
  static std::optional<std::string> why;
  std::call_once(once, [] {
    if (geteuid() != 0) {
      why = "network namespaces need root";
      return;
    }
    if (!HaveProgram("ip")) {
      why = "the `ip` program (iproute2) is not installed";
      return;
    }
    // Root and an installed program do not prove that the kernel permits it, so one namespace is
    // really made and deleted.
    std::string probe = std::string(kPrefix) + std::to_string(getpid()) + "-probe";
    auto [code, out] = Ip({"netns", "add", probe});
    if (code != 0) {
      why = "cannot make a network namespace: " + out;
      return;
    }
    Ip({"netns", "del", probe});
  });
  return why;
}

NetNamespace::NetNamespace() {
  static std::atomic<int> counter{0};
  static std::once_flag swept;
  std::call_once(swept, RemoveLeftovers);
  name_ = std::string(kPrefix) + std::to_string(getpid()) + "-" + std::to_string(counter++);
  // Expected to fail when there is no such name, hence Ip and not MustIp. The sweep skips this
  // process's own ID, so a stale name with the same ID is dealt with here.
  Ip({"netns", "del", name_});  // a name reused from a process ID that came round again
  MustIp({"netns", "add", name_});
  MustIp({"-n", name_, "link", "set", "lo", "up"});
}

NetNamespace::~NetNamespace() { Ip({"netns", "del", name_}); }

std::vector<std::string> NetNamespace::Command(std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
  return argv;
}

std::pair<int, std::string> NetNamespace::Ip(const std::vector<std::string>& args) const {
  std::vector<std::string> all{"-n", name_};
  all.insert(all.end(), args.begin(), args.end());
  // Qualified because plain Ip would find this member function instead of the helper.
  return testkit::Ip(all);
}

InNamespace::InNamespace(const NetNamespace& ns) {
  // Network namespaces belong to threads, so the calling thread's own entry is opened, and before
  // the switch: the descriptor is the way back.
  previous_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (previous_ < 0) Die("cannot open this thread's network namespace");
  int fd = open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die("cannot open namespace " + ns.name());
  int rc = setns(fd, CLONE_NEWNET);
  // The thread's membership keeps the namespace in use, so the descriptor is not needed after
  // setns.
  close(fd);
  if (rc != 0) Die("setns into " + ns.name() + " failed");
}

InNamespace::~InNamespace() {
  // Must run on the thread that made the object, since setns moves only its caller. Going on in
  // the wrong namespace would mislead later tests, so failure aborts.
  if (setns(previous_, CLONE_NEWNET) != 0) Die("setns back failed");
  close(previous_);
}

Lan::Lan() {
  MustIp({"-n", hub_.name(), "link", "add", "br0", "type", "bridge"});
  MustIp({"-n", hub_.name(), "link", "set", "br0", "up"});
}

// Destroying hub_ deletes its namespace, and the bridge and ports go with it.
Lan::~Lan() = default;

std::string Lan::Attach(const NetNamespace& ns) {
  int n = ++members_;
  if (n > 250 * 250) Die("too many members on one network");
  int k = n - 1;
  std::string ip = "10.77." + std::to_string(k / 250) + "." + std::to_string(k % 250 + 1);
  std::string port = "v" + std::to_string(n);
  // Creates both ends at once, the port in the hub and eth0 directly in the member. Since the name
  // is fixed, a namespace that already has an eth0 cannot be attached again; the command fails and
  // aborts.
  MustIp({"-n", hub_.name(), "link", "add", port, "type", "veth", "peer", "name", "eth0",
          "netns", ns.name()});
  MustIp({"-n", hub_.name(), "link", "set", port, "master", "br0"});
  MustIp({"-n", hub_.name(), "link", "set", port, "up"});
  MustIp({"-n", ns.name(), "addr", "add", ip + "/16", "dev", "eth0"});
  MustIp({"-n", ns.name(), "link", "set", "eth0", "up"});
  // Comes last because the kernel refuses a route through an interface that is down.
  MustIp({"-n", ns.name(), "route", "add", "default", "dev", "eth0"});
  return ip;
}

}  // namespace corvex::testkit
