// Reading JSON texts from outside, without trusting them.
//
// ValueReader cuts the next complete JSON value out of a byte stream (a socket, a
// websocket read as one stream, an HTTP body), checking the whole grammar as it goes:
// strings must be well-formed UTF-8 with paired surrogate escapes, nesting is bounded
// by a depth, and a value is bounded in size. A value that breaks any of these is a
// parse failure; nothing larger than the bound is ever buffered. Bytes after the value
// stay buffered for the next read.
//
// SplitObject and SplitArray take a value that the reader accepted apart into its
// members or elements, keeping each member's raw text, so that ids and parameters can
// travel on exactly as they were received.
//
// Thread contract: a ValueReader belongs to one reading thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/rpc/stream.h"

namespace corvex::rpc::jsonrpc2 {

// Bounds on one JSON value read from outside.
struct ReadLimits {
  size_t max_bytes = 16 << 20;  // 16 MiB
  int max_depth = 256;          // nested arrays and objects
};

// Failures of reading; netrpc::ErrEndOfStream when the stream ends before a value starts.
// corvex::Error, written out: this namespace has an Error of its own (error.h).
extern const corvex::Error ErrSyntaxError;  // "json: invalid character ..." (typed)
extern const corvex::Error ErrTooLarge;     // "json: value exceeds the size limit"
extern const corvex::Error ErrTooDeep;      // "json: value exceeds the nesting limit"

class ValueReader {
 public:
  // `stream` must outlive the reader.
  explicit ValueReader(netrpc::Stream* stream, ReadLimits limits = {});

  // The next value's text, without surrounding white space.
  Status Next(std::string* value);

 private:
  netrpc::Stream* stream_;
  ReadLimits limits_;
  std::string buf_;  // unread bytes
  size_t pos_ = 0;   // start of unread bytes in buf_
  bool eof_ = false;
};

// Whether `text` is exactly one valid JSON value (white space around it allowed).
bool IsValidJson(std::string_view text, ReadLimits limits = {});

// The members of an object text that IsValidJson accepted: decoded keys with raw values,
// in order of appearance (a repeated key appears twice).
std::vector<std::pair<std::string, std::string_view>> SplitObject(std::string_view object);
// The raw elements of an array text that IsValidJson accepted; at most max + 1 of them, so
// that a caller bounding the count sees it was passed without splitting the rest.
std::vector<std::string_view> SplitArray(std::string_view array, size_t max = SIZE_MAX);
// The raw text of member `key` of an object text that IsValidJson accepted: the last one
// when the key is repeated, as a decoder into a record takes it. nullopt when there is no
// such member or the text is no object.
std::optional<std::string_view> FindMember(std::string_view object, std::string_view key);

// The first character of a value text after white space ('\0' when there is none).
char FirstChar(std::string_view text);

}  // namespace corvex::rpc::jsonrpc2
