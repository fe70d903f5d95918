// GraylogBackend: ships relay-node log texts to a GELF 1.1 collector over UDP.
//
// Write turns one text into one GELF message. The text is trimmed of white space at both
// ends; up to its first line feed it is the short message, and when it holds a line feed
// the whole trimmed text is also the full message. The message is one JSON object with
// the members, in this order: "version" "1.1", "host" the stream ID, "short_message",
// "full_message" (only when there is one), "timestamp" (Unix seconds, a whole number),
// "level" 6, "facility" "flarn", "PeerID", "StreamID". The sender gzips it and sends it
// as gelf/udp_writer.h says.
//
// The process's backend, GL(), exists only when SetupLog made one (`remote_log` on and
// the collector's address usable).
//
// Thread safety: Write may be called from any number of threads at once; the backend
// takes no lock of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/gelf/udp_writer.h"

namespace corvex::relay::common {

class GraylogBackend {
 public:
  GraylogBackend(std::unique_ptr<gelf::UdpWriter> sender, std::string stream_id,
                 std::string peer_id);
  GraylogBackend(const GraylogBackend&) = delete;
  GraylogBackend& operator=(const GraylogBackend&) = delete;

  // Sends one message built from `text`; the sender's error, if any.
  corvex::Status Write(std::string_view text) const;
  // Does nothing: the backend stays open for the life of the process.
  corvex::Status Close() const { return {}; }

  // The GELF JSON text of `text` at `now`.
  std::string Message(std::string_view text, std::chrono::system_clock::time_point now) const;

  const std::string StreamID;
  const std::string PeerID;

 private:
  std::unique_ptr<gelf::UdpWriter> sender_;
};

// A backend for the collector at `address` ("host:port", UDP), or the sender's error when
// the address does not resolve or no socket can be made.
Expected<std::shared_ptr<GraylogBackend>> NewGraylogBackend(std::string_view address,
                                                            std::string stream_id,
                                                            std::string peer_id);

// The process's backend, or null.
std::shared_ptr<const GraylogBackend> GL();
void SetGL(std::shared_ptr<const GraylogBackend> backend);

}  // namespace corvex::relay::common
