// MultipartBody: a multipart/form-data body (RFC 7578) built in memory.
//
//   MultipartBody form;                      // a fresh random boundary
//   form.AddFile("file", "output.zip", bytes);
//   std::string body = form.Finish();        // writes the closing boundary
//   headers.emplace_back("Content-Type", form.ContentType());
//
// Field and file names are quoted with '"' and '\' escaped and line breaks dropped, so a
// name cannot end the header line it sits in.
//
// Thread contract: one thread uses an object.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace corvex::http {

class MultipartBody {
 public:
  // A boundary of 60 hexadecimal digits from the system's random generator.
  MultipartBody();
  explicit MultipartBody(std::string boundary) : boundary_(std::move(boundary)) {}
  MultipartBody(const MultipartBody&) = delete;
  MultipartBody& operator=(const MultipartBody&) = delete;

  const std::string& boundary() const { return boundary_; }
  // "multipart/form-data; boundary=" and the boundary.
  std::string ContentType() const;

  // One part: Content-Disposition form-data with `field` and `filename`, and
  // Content-Type application/octet-stream.
  void AddFile(std::string_view field, std::string_view filename, std::string_view content);
  // One plain form value.
  void AddField(std::string_view field, std::string_view value);
  // The whole body with its closing boundary; the object is spent afterwards.
  std::string Finish();

 private:
  void StartPart();
  std::string boundary_;
  std::string body_;
  bool finished_ = false;
};

}  // namespace corvex::http
