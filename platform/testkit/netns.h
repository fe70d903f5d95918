// Network namespaces for whole-program tests. A program started in a namespace of its own
// listens on its default ports without racing other tests, and nothing it sends leaves the
// machine. Tests run as root; where namespaces cannot be made, NetnsUnavailable() says why
// and the test skips with that reason.
//
//   testkit::Lan lan;                                  // a bridge in a namespace of its own
//   testkit::NetNamespace a, b;                        // loopback up in each
//   std::string ip_a = lan.Attach(a), ip_b = lan.Attach(b);   // "10.77.0.1", "10.77.0.2"
//   ChildProcess node({.argv = a.Command({OMBREL_BINARY, "start"})});
//   { testkit::InNamespace in(b); auto conn = net::Dial({ip_a, 7001}); ... }
//
// Whole test binaries are isolated from ctest instead (corvex_isolated_test in
// cmake/corvex.cmake): the binary itself then runs in a namespace with loopback and one
// private address, 10.78.0.1.
//
// Test code only. Objects are made and destroyed on one thread; InNamespace acts on the
// calling thread alone.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvex::testkit {

// Why network namespaces cannot be made here (not root, no `ip`, a kernel without them),
// or nullopt when they can. Asked once per process.
std::optional<std::string> NetnsUnavailable();

// A network namespace with loopback up, deleted with every interface in it when the object
// goes (programs still running in it keep it alive until they end). Its name is unique on
// the machine; namespaces left by a test process that died are removed when the next one
// is made. The constructor aborts the test binary when the namespace cannot be made: call
// NetnsUnavailable() first.
class NetNamespace {
 public:
  NetNamespace();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }
  // argv run inside this namespace: {"ip", "netns", "exec", name, argv...}. `ip` execs the
  // program, so the process ID a launcher sees is the program's own.
  std::vector<std::string> Command(std::vector<std::string> argv) const;
  // Runs `ip args...` inside this namespace; its exit code and merged output.
  std::pair<int, std::string> Ip(const std::vector<std::string>& args) const;

 private:
  std::string name_;
};

// While alive, the calling thread is in `ns`: sockets it opens belong there. The thread
// returns to its former namespace when the object goes.
class InNamespace {
 public:
  explicit InNamespace(const NetNamespace& ns);
  ~InNamespace();
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;

 private:
  int previous_ = -1;
};

// A local network: a bridge in a namespace of its own. Each Attach gives a namespace an
// interface "eth0" on the bridge with the next address of 10.77.0.0/16 (10.77.0.1 first)
// and a default route through the bridge, so the programs in it see a private address
// besides 127.0.0.1 and reach every other member. Packets never leave the bridge.
class Lan {
 public:
  Lan();
  ~Lan();
  Lan(const Lan&) = delete;
  Lan& operator=(const Lan&) = delete;

  // The address given to `ns` on this network ("10.77.0.N"). Aborts when it cannot be made.
  std::string Attach(const NetNamespace& ns);

 private:
  NetNamespace hub_;
  int members_ = 0;
};

}  // namespace corvex::testkit
