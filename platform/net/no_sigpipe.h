// Writing to a socket whose peer has gone must fail with EPIPE, not kill the process with
// SIGPIPE. Linux says so per call (MSG_NOSIGNAL); macOS per socket (SO_NOSIGPIPE). Every
// blocking TCP connection of the suite calls NoSigPipe once on its socket and sends with
// kSendFlags.
//
// Thread safety: stateless.
#pragma once

#include <sys/socket.h>

namespace corvex::net {

#ifdef MSG_NOSIGNAL
inline constexpr int kSendFlags = MSG_NOSIGNAL;
#else
inline constexpr int kSendFlags = 0;
#endif

inline void NoSigPipe(int fd) {
#ifdef SO_NOSIGPIPE
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#else
  (void)fd;
#endif
}

}  // namespace corvex::net
