/*
 * Builds a form body by appending each part to one string, with every part opened by StartPart and
 * the end written by Finish. Parts go in first, then Finish moves the string out.
 */
#include "platform/http/multipart.h"

#include <array>
#include <cstdint>

#include "platform/error/fatal.h"
#include "platform/random/random.h"

namespace corvex::http {
namespace {

std::string RandomBoundary() {
  std::array<uint8_t, 30> raw{};
  // Carrying on without random bytes would give a predictable boundary, which content could
  // contain, so the program ends.
  if (!SystemRandom().Read(raw)) Fatal("http: no random bytes for a multipart boundary");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : raw) {
    // Two digits for each byte, high half first: 0xAF becomes "af", and 30 bytes make 60 digits.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\r' || c == '\n') continue;
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

MultipartBody::MultipartBody() : boundary_(RandomBoundary()) {}

std::string MultipartBody::ContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

void MultipartBody::StartPart() {
  // The line break before a boundary belongs to the boundary, not to the content, so the first
  // part has none.
  if (!body_.empty()) body_ += "\r\n";
  body_ += "--" + boundary_ + "\r\n";
}

void MultipartBody::AddFile(std::string_view field, std::string_view filename,
                            std::string_view content) {
  StartPart();
  body_ += "Content-Disposition: form-data; name=\"" + Quote(field) + "\"; filename=\"" +
           Quote(filename) + "\"\r\n";
  body_ += "Content-Type: application/octet-stream\r\n\r\n";
  body_.append(content);
}

void MultipartBody::AddField(std::string_view field, std::string_view value) {
  StartPart();
  body_ += "Content-Disposition: form-data; name=\"" + Quote(field) + "\"\r\n\r\n";
  body_.append(value);
}

std::string MultipartBody::Finish() {
  // The flag keeps the closing boundary from being written twice.
  if (!finished_) {
    if (!body_.empty()) body_ += "\r\n";
    body_ += "--" + boundary_ + "--\r\n";
    finished_ = true;
  }
  return std::move(body_);
}

}  // namespace corvex::http
