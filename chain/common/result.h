// Result: the outcome of a validation (headers, blocks, votes, transactions) passed by
// value: success (code 0), undecided (code 2) or an error with a code and a message.
//
// Info is a map from text keys to values of any type; copies share the same map. OK() is
// the success value; every copy of it shares one empty map that no user writes into.
//
// Thread safety: a Result is a value; the map behind Info is shared by its copies and is
// not locked, so only the thread that made a Result's map writes into it.
#pragma once

#include <fmt/format.h>

#include <any>
#include <map>
#include <memory>
#include <string>

#include "chain/common/string_format.h"

namespace corvex::common {

using ErrorCode = int;

inline constexpr ErrorCode kCodeOK = 0;
inline constexpr ErrorCode kCodeUndecided = 2;
// The code of the failures the chain data model reports.
inline constexpr ErrorCode kCodeGeneralError = 100000;

struct Result {
  using InfoMap = std::map<std::string, std::any>;

  ErrorCode Code = kCodeOK;
  std::string Message;
  std::shared_ptr<InfoMap> Info;

  // A result with this code and message and a new empty Info.
  static Result New(ErrorCode code, std::string message);
  // A failure of the chain data model: code 100000, the formatted message, a new Info.
  template <typename... Args>
  static Result Errorf(fmt::format_string<Args...> format, Args&&... args) {
    return New(kCodeGeneralError, fmt::format(format, std::forward<Args>(args)...));
  }

  bool IsOK() const { return Code == kCodeOK; }
  bool IsUndecided() const { return Code == kCodeUndecided; }
  // Any code but 0; an undecided result counts as an error.
  bool IsError() const { return Code != kCodeOK; }
  // "Result{code:<decimal code>, message:<message>}"
  std::string String() const;
  // A copy with the code replaced; message and Info shared.
  Result WithErrorCode(ErrorCode code) const;
  // A copy whose message has `text` appended directly, without a separator.
  Result WithMessage(const std::string& text) const;
};

// The package's success value.
const Result& OK();

}  // namespace corvex::common

template <>
struct fmt::formatter<corvex::common::Result>
    : corvex::common::StringFormatter<corvex::common::Result> {};
