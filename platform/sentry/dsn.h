// Dsn: where a crash reporter sends its reports, parsed from the collector's DSN text
// "<scheme>://<public key>[:<secret>]@<host>[:<port>]/[<path>/]<project id>".
//
// The envelope endpoint is "<scheme>://<host>[:<port>]/[<path>/]api/<project id>/envelope/"
// and every request carries the public key in the X-Sentry-Auth header. The public key
// is public by design (it only lets one submit reports); a secret part, which old DSNs
// carried, is kept out of String().
//
// Thread safety: a value type.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace corvex::sentry {

struct Dsn {
  std::string scheme;      // "http" or "https"
  std::string public_key;  // the user part
  std::string host;        // with ":port" when one is given
  std::string path;        // "" or "/prefix", without a trailing "/"
  std::string project_id;  // decimal digits

  std::string EnvelopeUrl() const;
  // The DSN without any secret part, as reports name it.
  std::string String() const;
};

// Fails with "sentry: invalid DSN: <reason>" on anything that is not such a URL.
Expected<Dsn> ParseDsn(std::string_view text);

}  // namespace corvex::sentry
