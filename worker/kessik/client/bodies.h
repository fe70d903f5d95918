// The JSON request bodies of the video API calls.
//
// The service reads these texts as they stand, so the member order and the spacing are
// kept exactly, e.g. {"name":"0xAb..", "job_id":"j-1","state":"uploading"}. Each inserted
// text is escaped as a JSON string (quotes, backslashes, control characters; invalid UTF-8
// replaced), so a value from the service or a caller cannot change the body's shape.
// Ordinary values come out byte for byte as inserted.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvex::worker::kessik::client {

// The text of s inside a JSON string, without the surrounding quotes.
std::string JsonEscape(std::string_view s);
// "%.2f", with "+Inf", "-Inf" and "NaN" for values that are not finite.
std::string FormatFixed2(double v);

std::string StatusRegistrationBody(std::string_view address, std::string_view status);
std::string BusyRegistrationBody(std::string_view address, std::string_view job_id,
                                 double progress);
std::string SignedRegistrationBody(std::string_view address, std::string_view signature,
                                   std::string_view status, std::string_view token);
std::string StateReportBody(std::string_view address, std::string_view job_id,
                            std::string_view state);
std::string DurationReportBody(std::string_view address, std::string_view job_id,
                               std::string_view state, int64_t seconds);
std::string ContentKeyBody(std::string_view address, std::string_view job_id);
std::string UIInfoBody(std::string_view address);

}  // namespace corvex::worker::kessik::client
