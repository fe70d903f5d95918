/*
 * Fills raw-string templates with fmt, where a doubled brace comes out as a single one. Texts go
 * through JsonEscape, which leaves the surrounding quotes to the template, and the progress figure
 * goes through FormatFixed2. The result is not parsed again, so a slip in a template's quotes or
 * commas goes straight into the body.
 */
#include "worker/kessik/client/bodies.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace corvex::worker::kessik::client {

std::string JsonEscape(std::string_view s) {
  // Non-ASCII UTF-8 stays as it is, since ensure_ascii is false. The default error handler would
  // throw on invalid UTF-8.
  std::string quoted =
      nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // dump adds one quote at each end, so the size is at least 2 and an empty s gives an empty text.
  return quoted.substr(1, quoted.size() - 2);
}

std::string FormatFixed2(double v) {
  // fmt alone would write "nan" and "inf" in lower case.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.2f}", v);
}

std::string StatusRegistrationBody(std::string_view address, std::string_view status) {
  return fmt::format(R"({{"name":"{}", "status":"{}"}})", JsonEscape(address), JsonEscape(status));
}

std::string BusyRegistrationBody(std::string_view address, std::string_view job_id,
                                 double progress) {
  // Progress is a quoted string, so "NaN" or "+Inf" still leaves valid JSON.
  return fmt::format(R"({{"name":"{}", "status":"{}", "job_id":"{}", "progress":"{}"}})",
                     JsonEscape(address), "busy", JsonEscape(job_id), FormatFixed2(progress));
}

std::string SignedRegistrationBody(std::string_view address, std::string_view signature,
                                   std::string_view status, std::string_view token) {
  return fmt::format(R"({{"name":"{}", "signature":"{}", "status":"{}", "token":"{}"}})",
                     JsonEscape(address), JsonEscape(signature), JsonEscape(status),
                     JsonEscape(token));
}

std::string StateReportBody(std::string_view address, std::string_view job_id,
                            std::string_view state) {
  return fmt::format(R"({{"name":"{}", "job_id":"{}","state":"{}"}})", JsonEscape(address),
                     JsonEscape(job_id), JsonEscape(state));
}

std::string DurationReportBody(std::string_view address, std::string_view job_id,
                               std::string_view state, int64_t seconds) {
  // Unlike progress, seconds goes in unquoted, as a JSON number: 90 gives "duration":90.
  return fmt::format(R"({{"name":"{}", "job_id":"{}","state":"{}","duration":{}}})",
                     JsonEscape(address), JsonEscape(job_id), JsonEscape(state), seconds);
}

std::string ContentKeyBody(std::string_view address, std::string_view job_id) {
  return fmt::format(R"({{"name":"{}", "job_id":"{}"}})", JsonEscape(address), JsonEscape(job_id));
}

std::string UIInfoBody(std::string_view address) {
  return fmt::format(R"({{"address":"{}"}})", JsonEscape(address));
}

}  // namespace corvex::worker::kessik::client
