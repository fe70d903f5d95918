// Against a real gateway: Debian's miniupnpd with NAT-PMP on, in two network namespaces
// that the test makes (gateway and node, joined by a veth pair with a multicast route).
// upnpc and natpmpc confirm the gateway first; then this thread enters the node's
// namespace and the node's own clients (and the suite's UPnP gateway, which the relay's port
// mapper uses) discover the gateway, map and remove a port over UPnP, and map and renew a
// port over NAT-PMP. Skipped, saying why, when namespaces or
// the tools are not available.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <thread>

#include "chain/p2p/nat/nat.h"
#include "chain/p2p/netutil/upnp.h"
#include "platform/nat/gateway.h"
#include "platform/testkit/testkit.h"

namespace corvex::p2p::nat {
namespace {

using namespace std::chrono_literals;

// Runs a shell command; its exit status and output.
std::pair<int, std::string> Run(const std::string& cmd) {
  std::string out;
  // Standard error is folded into the output, so a failing command's message reaches the skip or
  // failure text.
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return {-1, ""};
  std::array<char, 4096> buf{};
  while (size_t n = fread(buf.data(), 1, buf.size(), f)) out.append(buf.data(), n);
  int st = pclose(f);
  // A command ended by a signal has no exit status and yields -1, as a failed popen does.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Asks the shell itself, which exits with 0 when it can find the command.
bool Have(const std::string& tool) { return Run("command -v " + tool).first == 0; }

// Ruleset loaded before the daemon starts. The base chains hook into the packet path and jump to
// chains that are empty here; miniupnpd puts the rules for its mappings into those.
const char* kRules = R"(table inet filter {
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
)";

// Owns the two namespaces and the daemon, and cleans up in its destructor however far the set-up
// got. Call Create before StartGateway and EnterNode. Only the thread that called EnterNode may
// call Leave, since the namespace belongs to the thread.
class Namespaces {
 public:
  Namespaces() {
    // At most five digits, so that interface names stay under Linux's limit of 15 characters: pid
    // 1234567 gives 34567 and cvl34567. The number also keeps test processes running side by side
    // apart.
    std::string id = std::to_string(getpid() % 100000);
    gw_ = "cvxg" + id;
    node_ = "cvxn" + id;
    lan_gw_ = "cvl" + id;
    lan_node_ = "cvm" + id;
  }
  ~Namespaces() {
    // daemon_ is -1 when no daemon was started or fork failed, and kill with -1 would signal every
    // process it may reach. Waiting after the signal makes sure the daemon is gone before its
    // namespace is removed.
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      waitpid(daemon_, nullptr, 0);
    }
    // Run even when Create failed early; deleting a name that does not exist just fails, and the
    // result is ignored.
    Run("ip netns del " + gw_);
    Run("ip netns del " + node_);
  }
  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;

  // Empty on success, else the failing command and its output.
  std::string Create() {
    // Needs privileges, so this is where an ordinary user's run stops and the test is skipped.
    for (const std::string& ns : {gw_, node_}) {
      auto [st, out] = Run("ip netns add " + ns);
      if (st != 0) return "ip netns add: " + out;
    }
    created_ = true;
    const std::string g = "ip -n " + gw_ + " ", n = "ip -n " + node_ + " ";
    for (const std::string& c : {
             "ip link add " + lan_gw_ + " netns " + gw_ + " type veth peer name " + lan_node_ +
                 " netns " + node_,
             g + "link add wan0 type veth peer name wan1",
             g + "addr add 10.77.0.1/24 dev " + lan_gw_,
             g + "addr add 11.22.33.44/24 dev wan0",
             n + "addr add 10.77.0.2/24 dev " + lan_node_,
             g + "link set lo up",
             n + "link set lo up",
             g + "link set " + lan_gw_ + " up",
             g + "link set wan0 up",
             g + "link set wan1 up",
             n + "link set " + lan_node_ + " up",
             n + "route add default via 10.77.0.1",
             n + "route add 239.0.0.0/8 dev " + lan_node_,
             g + "route add 239.0.0.0/8 dev " + lan_gw_,
         }) {
      auto [st, out] = Run(c);
      if (st != 0) return c + ": " + out;
    }
    return {};
  }

  // An empty result means the process was forked, not that the daemon is answering; the caller has
  // to poll for that.
  std::string StartGateway(const std::filesystem::path& dir) {
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before nft reads it.
    std::ofstream(dir / "rules.nft") << kRules;
    // The allow line has to cover every port the test maps: internal 7001 to 7003, external 7603
    // and 7650, and the random ones from 10000 to 65534.
    std::ofstream(dir / "miniupnpd.conf")
        << "ext_ifname=wan0\nlistening_ip=" << lan_gw_
        << "\nport=5000\nenable_natpmp=yes\nenable_upnp=yes\nsecure_mode=no\n"
           "system_uptime=yes\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
           "force_igd_desc_v1=yes\nallow 1024-65535 0.0.0.0/0 1024-65535\n";
    // Loaded inside the gateway's namespace, so the host's own firewall rules are not touched.
    auto [st, out] = Run("ip netns exec " + gw_ + " nft -f " + (dir / "rules.nft").string());
    if (st != 0) return "nft: " + out;
    // Built before the fork, so the child has no strings to allocate between fork and exec.
    std::string conf = (dir / "miniupnpd.conf").string();
    std::string log = (dir / "miniupnpd.log").string();
    daemon_ = fork();
    if (daemon_ == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      // ip replaces itself with miniupnpd, and -d keeps that in the foreground, so daemon_ is the
      // daemon's own process id and the destructor's signal reaches it.
      execlp("ip", "ip", "netns", "exec", gw_.c_str(), "miniupnpd", "-f", conf.c_str(), "-d",
             static_cast<char*>(nullptr));
      // Reached only when exec failed. _exit leaves without running the test process's exit
      // handlers or flushing its copied stdio buffers.
      _exit(127);
    }
    return daemon_ > 0 ? "" : "fork failed";
  }

  // Runs a command in the node's namespace.
  std::pair<int, std::string> InNode(const std::string& cmd) {
    return Run("ip netns exec " + node_ + " " + cmd);
  }

  // Moves this thread into the node's namespace, and back.
  bool EnterNode() {
    // Network namespaces are per thread, hence thread-self: setns moves the calling thread only,
    // and threads it starts afterwards inherit the new namespace. The descriptor kept in self_ is
    // the way back.
    self_ = open("/proc/thread-self/ns/net", O_RDONLY);
    int fd = open(("/run/netns/" + node_).c_str(), O_RDONLY);
    bool ok = self_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    // Once joined, the namespace no longer needs this descriptor.
    if (fd >= 0) close(fd);
    return ok;
  }
  void Leave() {
    if (self_ >= 0) setns(self_, CLONE_NEWNET), close(self_);
    // Makes a second Leave do nothing.
    self_ = -1;
  }

 private:
  std::string gw_, node_, lan_gw_, lan_node_;
  bool created_ = false;
  pid_t daemon_ = -1;
  int self_ = -1;
};

// Sets up the gateway, proves it with standard tools, then runs each of the node's clients against
// it in turn. Every mapping is checked through upnpc's listing, which shows what the gateway holds
// and not what our client believes.
TEST(RealGateway, UpnpAndNatPmpAgainstMiniupnpd) {
  for (const char* tool : {"ip", "miniupnpd", "nft", "upnpc", "natpmpc"}) {
    if (!Have(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  testkit::TempDir dir;
  // Declared after dir and so destroyed first: the daemon stops before the directory with its
  // configuration and log is removed.
  Namespaces ns;
  if (auto why = ns.Create(); !why.empty()) {
    GTEST_SKIP() << "cannot create the network namespaces: " << why;
  }
  ASSERT_EQ(ns.StartGateway(dir.path()), "");

  // The gateway answers the standard clients before ours are tried.
  bool ready = false;
  // The daemon needs time to come up, so upnpc is repeated for up to 30 s. The external address in
  // its output decides, not its exit status.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !ready && std::chrono::steady_clock::now() < until;) {
    auto [st, out] = ns.InNode("upnpc -s");
    ready = out.find("ExternalIPAddress = 11.22.33.44") != std::string::npos;
    if (!ready) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(ready) << "upnpc never saw the gateway";
  auto [pst, pout] = ns.InNode("natpmpc");
  ASSERT_NE(pout.find("Public IP address : 11.22.33.44"), std::string::npos) << pout;

  ASSERT_TRUE(ns.EnterNode()) << "setns into the node's namespace";
  // Declared after ns, so the thread returns to its own namespace before that one is deleted, also
  // when a failed ASSERT leaves the test early.
  struct Back {
    Namespaces& ns;
    ~Back() { ns.Leave(); }
  } back{ns};

  {
    SCOPED_TRACE("UPnP client of the inbound listener");
    // This gateway announces itself as an IGD version 2 in SSDP (its description says
    // version 1), which the listener's search does not take; the rest of the client is
    // checked from the description on.
    auto svc = netutil::GetServiceURL("http://10.77.0.1:5000/rootdesc.xml");
    ASSERT_TRUE(svc) << svc.error().message();
    EXPECT_EQ(svc->controlURL, "http://10.77.0.1:5000/ctl/IPConn");
    auto ourIP = netutil::LocalIPv4();
    ASSERT_TRUE(ourIP) << ourIP.error().message();
    EXPECT_EQ(*ourIP, "10.77.0.2");
    netutil::upnpNAT nat(svc->controlURL, *ourIP, svc->urnDomain);
    auto ip = nat.GetExternalAddress();
    ASSERT_TRUE(ip) << ip.error().message();
    EXPECT_EQ(*ip, netutil::ParseIP("11.22.33.44"));
    // This client takes the external port first and the internal one second: 7650 outside leads to
    // 7001 on the node.
    auto port = nat.AddPortMapping("tcp", 7650, 7001, "corvex", 0);
    ASSERT_TRUE(port) << port.error().message();
    EXPECT_EQ(*port, 7650);
    // Works although this thread is already in the node's namespace, because the command enters it
    // by name.
    auto [lst, list] = ns.InNode("upnpc -l");
    EXPECT_NE(list.find("7650->10.77.0.2:7001  'corvex'"), std::string::npos) << list;
    ASSERT_TRUE(nat.DeletePortMapping("tcp", 7650, 7001));
    auto [lst2, list2] = ns.InNode("upnpc -l");
    EXPECT_EQ(list2.find("'corvex'"), std::string::npos) << list2;
  }
  {
    SCOPED_TRACE("the suite's UPnP gateway");
    auto gw = corvex::nat::DiscoverUpnp(3s);
    ASSERT_TRUE(gw) << gw.error().message();
    auto ip = (*gw)->ExternalIp();
    ASSERT_TRUE(ip) << ip.error().message();
    EXPECT_EQ(*ip, "11.22.33.44");
    // Here the internal port comes first, the reverse of the client above: 7603 outside leads to
    // 7003.
    auto port = (*gw)->AddMapping(corvex::nat::Protocol::kTcp, 7003, 7603, "relay", 3600s);
    ASSERT_TRUE(port) << port.error().message();
    EXPECT_EQ(*port, 7603);
    auto [lst, list] = ns.InNode("upnpc -l");
    EXPECT_NE(list.find("7603->10.77.0.2:7003  'relay'"), std::string::npos) << list;
    ASSERT_TRUE((*gw)->DeleteMapping(corvex::nat::Protocol::kTcp, 7003, 7603));
    auto [lst2, list2] = ns.InNode("upnpc -l");
    EXPECT_EQ(list2.find("'relay'"), std::string::npos) << list2;
  }
  {
    SCOPED_TRACE("UPnP gateway of the NAT manager");
    DiscoverOptions o;
    // Without this the NAT-PMP search could win the race, and the UPnP gateway would go untested.
    o.natpmp = false;
    o.upnpWait = 3s;
    o.timeout = 30s;
    auto gw = DiscoverGateway(o);
    ASSERT_TRUE(gw) << gw.error().message();
    EXPECT_EQ((*gw)->Type().rfind("UPNP (IG", 0), 0u) << (*gw)->Type();
    EXPECT_EQ(*(*gw)->GetInternalAddress(), netutil::ParseIP("10.77.0.2"));
    auto port = (*gw)->AddPortMapping("tcp", 7002, "tcp", 60s);
    ASSERT_TRUE(port) << port.error().message();
    auto [lst, list] = ns.InNode("upnpc -l");
    // The external port is drawn at random, so the expected line is built from the returned one.
    EXPECT_NE(list.find(std::to_string(*port) + "->10.77.0.2:7002"), std::string::npos) << list;
    ASSERT_TRUE((*gw)->DeletePortMapping("TCP", 7002));
  }
  {
    SCOPED_TRACE("NAT-PMP gateway of the NAT manager");
    DiscoverOptions o;
    // Leaves only NAT-PMP in the race. No gateway address is set, so it is taken from the default
    // route that Create gave the node, 10.77.0.1.
    o.upnp = false;
    o.timeout = 30s;
    auto gw = DiscoverGateway(o);
    ASSERT_TRUE(gw) << gw.error().message();
    EXPECT_EQ((*gw)->Type(), "NAT-PMP");
    EXPECT_EQ(*(*gw)->GetDeviceAddress(), netutil::ParseIP("10.77.0.1"));
    EXPECT_EQ(*(*gw)->GetInternalAddress(), netutil::ParseIP("10.77.0.2"));
    auto first = (*gw)->AddPortMapping("tcp", 7001, "tcp", 60s);
    ASSERT_TRUE(first) << first.error().message();
    auto renewed = (*gw)->AddPortMapping("tcp", 7001, "tcp", 60s);
    ASSERT_TRUE(renewed) << renewed.error().message();
    EXPECT_EQ(*renewed, *first);
    auto [lst, list] = ns.InNode("upnpc -l");
    // The daemon lists NAT-PMP mappings along with UPnP ones. No delete follows: for this gateway
    // it would only forget the port locally, and the mapping goes with the namespace.
    EXPECT_NE(list.find(std::to_string(*first) + "->10.77.0.2:7001"), std::string::npos) << list;
  }
}

}  // namespace
}  // namespace corvex::p2p::nat
