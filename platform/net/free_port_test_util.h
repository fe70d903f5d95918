// FreePort: a TCP port on 127.0.0.1 that was free a moment ago, for tests that start a
// whole program on a port of their choosing. Another process may take it before the
// program binds it; tests that cannot live with that pass port 0 to code they hold.
// Test code only.
#pragma once

#include <cstdint>

#include "platform/net/tcp.h"

namespace corvex::net::testutil {

inline uint16_t FreePort() {
  auto l = TcpListener::Listen({"127.0.0.1", 0});
  return l ? (*l)->addr().port : 0;
}

}  // namespace corvex::net::testutil
