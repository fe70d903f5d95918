// The two types that the libp2p transport's buffers and its callers share, and the
// per-channel size limits of received messages.
//
// ReadWriteCloser is how the buffers see a raw libp2p stream: any byte stream of the
// socket layer (a yamux stream of the host, or a memory stream in tests).
//
// Thread safety: types and constants only.
#pragma once

#include <cstdint>
#include <functional>

#include "chain/common/channel_id.h"
#include "platform/error/error.h"
#include "platform/net/byte_stream.h"

namespace corvex::p2pl::common {

using ReadWriteCloser = net::ByteStream;

// Receives the failure of a buffer's thread: an error whose text is the stack trace of
// the thread that failed. Called on that thread.
using ErrorHandler = std::function<void(const Error&)>;

// The largest message accepted on the block and proposal channels, and on every other.
inline constexpr int64_t kMaxBlockMessageSize = 12582912;  // 12 MiB
inline constexpr int64_t kMaxNormalMessageSize = 1048576;  // 1 MiB

// The largest message accepted on `channel`.
inline int64_t MessageSizeLimit(corvex::common::ChannelIDEnum channel) {
  return channel == corvex::common::ChannelIDBlock || channel == corvex::common::ChannelIDProposal
             ? kMaxBlockMessageSize
             : kMaxNormalMessageSize;
}

}  // namespace corvex::p2pl::common
