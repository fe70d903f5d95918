// Info: the identity of a packet reader or writer, as printed in log lines.
//
// Thread safety: a plain value.
#pragma once

#include <string>

namespace corvex::relay::media::av {

struct Info {
  std::string Key;     // the RTMP URL path without its leading "/" (application/stream)
  std::string URL;     // the RTMP URL
  std::string UID;     // identity of the reader or writer
  bool Inter = false;  // a writer of the node itself, closed together with its publisher

  // Whether this is the node's own writer (Inter). The name is the one callers use; it has
  // nothing to do with time intervals.
  bool IsInterval() const { return Inter; }
  // "<key: <Key>, URL: <URL>, UID: <UID>, Inter: <true|false>>"
  std::string String() const;
};

}  // namespace corvex::relay::media::av
